# Where the real proxy core lives: the pinned sing-box that scripts/build-core builds (version and
# tags in cmake/sing-box.conf). Sets KARVO_SING_BOX to its path, whether or not it is built yet;
# the tests receive it as the environment variable KARVO_SING_BOX and skip, with the reason
# scripts/build-core recorded, when it is missing.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
                                       "${CMAKE_SOURCE_DIR}/cmake/sing-box.conf")
execute_process(
  COMMAND "${CMAKE_SOURCE_DIR}/scripts/build-core" --path
  OUTPUT_VARIABLE KARVO_SING_BOX
  OUTPUT_STRIP_TRAILING_WHITESPACE
  RESULT_VARIABLE _core_result)
if(NOT _core_result EQUAL 0 OR NOT KARVO_SING_BOX)
  message(FATAL_ERROR "scripts/build-core --path failed: ${_core_result}")
endif()
if(EXISTS "${KARVO_SING_BOX}")
  message(STATUS "Proxy core: ${KARVO_SING_BOX}")
else()
  message(STATUS "Proxy core: not built yet (${KARVO_SING_BOX}); scripts/bootstrap builds it")
endif()
