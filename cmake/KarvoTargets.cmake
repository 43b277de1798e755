# Shared target conventions: our own code builds as C++20 with warnings as errors; tests are
# GoogleTest programs registered with CTest.

function(karvo_target_defaults target)
  target_compile_features(${target} PRIVATE cxx_std_20)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    # g++ 12 at -O3 reports false overlaps inside libstdc++'s own std::string code (GCC bug
    # 105651), which would stop every release build.
    target_compile_options(${target} PRIVATE -Wno-restrict)
  endif()
  if(KARVO_SANITIZE AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # The sanitizers' instrumentation defeats g++'s flow analysis: it then reports uninitialised
    # reads inside libstdc++'s own <regex> and std::function (GCC bug 105562 and relatives).
    # Plain builds keep the warning.
    target_compile_options(${target} PRIVATE -Wno-maybe-uninitialized)
  endif()
endfunction()

# A target with no Qt in it: no moc, no uic, no rcc.
function(karvo_plain_target target)
  karvo_target_defaults(${target})
  set_target_properties(${target} PROPERTIES AUTOMOC OFF AUTOUIC OFF AUTORCC OFF)
endfunction()

# karvo_add_gtest(NAME SOURCES a.cpp ... LIBRARIES lib ... [QT])
# Builds one GoogleTest program and registers its cases with CTest. Tests run from the build
# directory; KARVO_SOURCE_DIR and KARVO_BINARY_DIR in their environment name the trees.
function(karvo_add_gtest name)
  if(NOT KARVO_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "QT" "TIMEOUT" "SOURCES;LIBRARIES" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  if(ARG_QT)
    karvo_target_defaults(${name})
  else()
    karvo_plain_target(${name})
  endif()
  target_link_libraries(${name} PRIVATE ${ARG_LIBRARIES} GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE KARVO_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
                                             KARVO_BINARY_DIR="${CMAKE_BINARY_DIR}")
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${ARG_TIMEOUT}
               ENVIRONMENT "KARVO_SOURCE_DIR=${CMAKE_SOURCE_DIR};KARVO_BINARY_DIR=${CMAKE_BINARY_DIR};KARVO_SING_BOX=${KARVO_SING_BOX};QT_QPA_PLATFORM=offscreen")
endfunction()
