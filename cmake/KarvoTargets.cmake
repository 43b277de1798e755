# Shared target conventions: our own code builds as C++20 with warnings as errors; tests are
# GoogleTest programs registered with CTest.

# --- Precompiled headers ----------------------------------------------------------------------
# Most of a compile is spent parsing the same library headers (the standard library, Qt, QCoro,
# nlohmann-json, GoogleTest) again in every file. Each kind of code gets one precompiled header,
# made once by a small donor target (karvo_pch_<kind>) and reused by every target of that kind:
#   qt          libraries and programs over Qt
#   qt_test     test programs over Qt
#   plain       libraries without Qt
#   plain_test  test programs without Qt
# g++ uses a precompiled header only where every macro defined while making it is defined the same
# way and the optimisation level and code model (PIC or PIE) match, so the donors define no more
# than every user of their kind does. -Winvalid-pch makes a header that could not be used a build
# error instead of a silent slowdown. Only the headers of other projects are precompiled: a change
# to one of ours still rebuilds only the files that include it.
option(KARVO_PRECOMPILED_HEADERS "Precompile the widely included library headers (g++)" ON)
set(KARVO_USE_PCH OFF)
if(KARVO_PRECOMPILED_HEADERS AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND NOT KARVO_BUILD_FUZZERS)
  set(KARVO_USE_PCH ON)
endif()

set(KARVO_PCH_STANDARD
    <algorithm> <array> <atomic> <chrono> <cstddef> <cstdint> <cstdio> <cstdlib> <cstring>
    <filesystem> <functional> <map> <memory> <mutex> <optional> <set> <sstream> <stdexcept>
    <string> <string_view> <thread> <utility> <variant> <vector> <nlohmann/json.hpp>)
set(KARVO_PCH_QT
    <QtCore/QByteArray> <QtCore/QCoreApplication> <QtCore/QDateTime> <QtCore/QDebug>
    <QtCore/QDeadlineTimer> <QtCore/QObject> <QtCore/QPointer> <QtCore/QProperty>
    <QtCore/QString> <QtCore/QStringList> <QtCore/QTimer> <QtCore/QUrl> <QtCore/QVariant>
    <QtNetwork/QHostAddress> <QtNetwork/QNetworkAccessManager> <QtNetwork/QNetworkReply>
    <qcoro/qcorotask.h> <qcoro/qcorotimer.h>)
set(KARVO_PCH_TEST <gtest/gtest.h> <gmock/gmock.h>)

# Test programs and the tools only tests use keep line tables (enough for backtraces and sanitizer
# reports) but not full debug information, which costs about a quarter of each compile, and are
# optimised at -O1, which costs a quarter less than -O2 in these coroutine- and template-heavy
# files. What ships keeps -O2 and full symbols for its debug packages; tests run against it.
set(KARVO_TEST_CODE_OPTIONS $<$<CONFIG:RelWithDebInfo>:-g1$<SEMICOLON>-O1>)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  # At -O1 g++ 12 reports uninitialised reads inside libstdc++'s own string code in coroutine
  # frames, as it does under the sanitizers (see _karvo_warnings); the shipped code, at
  # -O2, keeps the warning.
  list(APPEND KARVO_TEST_CODE_OPTIONS $<$<CONFIG:RelWithDebInfo>:-Wno-maybe-uninitialized>)
endif()
function(karvo_test_code target)
  target_compile_options(${target} PRIVATE ${KARVO_TEST_CODE_OPTIONS})
endfunction()

# Called once at the top level, after the packages are found.
function(karvo_add_pch_donors)
  if(NOT KARVO_USE_PCH)
    return()
  endif()
  set(_source "${CMAKE_BINARY_DIR}/karvo_pch/donor.cpp")
  file(CONFIGURE OUTPUT "${_source}" CONTENT "// Only here to carry a precompiled header.\n")
  set(_kinds qt plain)
  if(KARVO_BUILD_TESTS)
    list(APPEND _kinds qt_test plain_test)
  endif()
  foreach(kind IN LISTS _kinds)
    set(_donor karvo_pch_${kind})
    add_library(${_donor} OBJECT "${_source}")
    target_compile_features(${_donor} PRIVATE cxx_std_20)
    set_target_properties(${_donor} PROPERTIES AUTOMOC OFF AUTOUIC OFF AUTORCC OFF)
    set(_headers ${KARVO_PCH_STANDARD})
    if(kind MATCHES "^qt")
      # Qt's own definitions (QT_CORE_LIB, QT_NO_DEBUG) are on every Qt target; QtNetwork's and
      # QCoro's headers need only their include folders.
      target_link_libraries(${_donor} PRIVATE Qt6::Core)
      target_include_directories(${_donor} SYSTEM PRIVATE
        $<TARGET_PROPERTY:Qt6::Network,INTERFACE_INCLUDE_DIRECTORIES>
        $<TARGET_PROPERTY:QCoro6::Core,INTERFACE_INCLUDE_DIRECTORIES>)
      list(APPEND _headers ${KARVO_PCH_QT})
    endif()
    if(kind MATCHES "_test$")
      target_link_libraries(${_donor} PRIVATE GTest::gmock)
      target_compile_definitions(${_donor} PRIVATE KARVO_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
                                                   KARVO_BINARY_DIR="${CMAKE_BINARY_DIR}")
      karvo_test_code(${_donor})
      list(APPEND _headers ${KARVO_PCH_TEST})
    endif()
    target_precompile_headers(${_donor} PRIVATE ${_headers})
  endforeach()
endfunction()

# Gives the target the precompiled header of its kind (see above).
function(karvo_use_pch target kind)
  if(KARVO_USE_PCH)
    target_precompile_headers(${target} REUSE_FROM karvo_pch_${kind})
    target_compile_options(${target} PRIVATE -Winvalid-pch)
  endif()
endfunction()

# karvo_skip_pch(file ...)
# With the precompiled header, g++ 12 inlines std::string's concatenation deeper in these files
# and then reports false overflows inside libstdc++ (the -Warray-bounds and -Wstringop-overflow
# relatives of GCC bug 105651); they compile without it and keep every warning.
function(karvo_skip_pch)
  if(KARVO_USE_PCH AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    set_source_files_properties(${ARGN} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
  endif()
endfunction()

function(_karvo_warnings target)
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

# A target over Qt.
function(karvo_target_defaults target)
  _karvo_warnings(${target})
  karvo_use_pch(${target} qt)
endfunction()

# A target with no Qt in it: no moc, no uic, no rcc. Its libraries share a precompiled header;
# its programs (position-independent executables, mostly of one file) do without.
function(karvo_plain_target target)
  _karvo_warnings(${target})
  set_target_properties(${target} PROPERTIES AUTOMOC OFF AUTOUIC OFF AUTORCC OFF)
  get_target_property(_type ${target} TYPE)
  if(_type MATCHES "LIBRARY$")
    karvo_use_pch(${target} plain)
  endif()
endfunction()

# What every piece of test code gets: our warnings, the test precompiled header of its kind (Qt
# or plain), the test code options and the locations of the trees.
function(_karvo_test_code_target target qt)
  _karvo_warnings(${target})
  if(qt)
    karvo_use_pch(${target} qt_test)
  else()
    set_target_properties(${target} PROPERTIES AUTOMOC OFF AUTOUIC OFF AUTORCC OFF)
    # Test code is compiled as PIC, like everything over Qt (some plain tests reach Qt through
    # a library), so that one precompiled header fits every plain test.
    target_compile_options(${target} PRIVATE -fPIC)
    karvo_use_pch(${target} plain_test)
  endif()
  karvo_test_code(${target})
  target_compile_definitions(${target} PRIVATE KARVO_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
                                               KARVO_BINARY_DIR="${CMAKE_BINARY_DIR}")
endfunction()

# karvo_add_test_objects(NAME [QT] SOURCES a.cpp ... LIBRARIES lib ...)
# Test code that several test programs share (fixtures, the Qt application of a test run),
# compiled once: an object library whose objects, static registrations included, go into every
# program that links it.
function(karvo_add_test_objects name)
  if(NOT KARVO_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "QT" "" "SOURCES;LIBRARIES" ${ARGN})
  add_library(${name} OBJECT ${ARG_SOURCES})
  _karvo_test_code_target(${name} "${ARG_QT}")
  target_link_libraries(${name} PUBLIC ${ARG_LIBRARIES} GTest::gmock)
endfunction()

# karvo_add_gtest(NAME SOURCES a.cpp ... LIBRARIES lib ... [QT] [TIMEOUT S] [RESOURCE_LOCK NAME])
# Builds one GoogleTest program and registers its cases with CTest. Tests run from the build
# directory; KARVO_SOURCE_DIR and KARVO_BINARY_DIR in their environment name the trees. Cases of
# programs that name the same RESOURCE_LOCK never run at the same time.
function(karvo_add_gtest name)
  if(NOT KARVO_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "QT" "TIMEOUT;RESOURCE_LOCK" "SOURCES;LIBRARIES" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  _karvo_test_code_target(${name} "${ARG_QT}")
  target_link_libraries(${name} PRIVATE ${ARG_LIBRARIES} GTest::gmock GTest::gtest_main)
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  set(_lock)
  if(ARG_RESOURCE_LOCK)
    set(_lock RESOURCE_LOCK ${ARG_RESOURCE_LOCK})
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${ARG_TIMEOUT} ${_lock}
               ENVIRONMENT "KARVO_SOURCE_DIR=${CMAKE_SOURCE_DIR};KARVO_BINARY_DIR=${CMAKE_BINARY_DIR};KARVO_SING_BOX=${KARVO_SING_BOX};QT_QPA_PLATFORM=offscreen")
endfunction()
