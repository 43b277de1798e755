# Build settings: everything that names the operator's servers, signing identities and trust
# anchors. The values come from one settings file (the development set unless KARVO_SETTINGS_FILE
# names another) and become two generated headers: karvo_build_settings.h for the app side and
# ostrel_build_settings.h for the daemon. Targets reach them as karvo::settings / ostrel::settings.

set(KARVO_SETTINGS_FILE "${CMAKE_CURRENT_LIST_DIR}/settings/development.cmake"
    CACHE FILEPATH "Build settings file")
include("${KARVO_SETTINGS_FILE}")

set(_karvo_text_settings
    KARVO_ADDRESS_EMBEDDING_DOMAIN KARVO_CATALOG_TRUST_DOMAIN KARVO_CATALOG_KEY_KID
    KARVO_CATALOG_KEY_ISSUER KARVO_CATALOG_KEY_X KARVO_CATALOG_KEY_Y KARVO_UPDATE_KEY_KID
    KARVO_UPDATE_KEY KARVO_CORE_SIGNING_KEY KARVO_SIGNING_TEAM_ID KARVO_ALTERNATE_SIGNING_TEAM_ID
    KARVO_EXTRA_CLIENT_REQUIREMENT KARVO_APP_BUNDLE_IDENTIFIER KARVO_HELPER_DAEMON_LABEL
    KARVO_LEGACY_DAEMON_LABEL KARVO_TRUSTED_APP_EXECUTABLE KARVO_SOCKET_GROUP KARVO_TERMS_URL
    KARVO_PRIVACY_URL KARVO_SUPPORT_CHAT_URL KARVO_SUPPORT_HANDLE KARVO_DEVELOPMENT_CA_FILE
    KARVO_APP_VERSION KARVO_RELEASE_PLATFORM KARVO_RELEASE_SIGNING_KEY)
set(_karvo_may_be_empty
    KARVO_ALTERNATE_SIGNING_TEAM_ID KARVO_EXTRA_CLIENT_REQUIREMENT KARVO_DEVELOPMENT_CA_FILE
    KARVO_RELEASE_PLATFORM)

# The app's build number (also written into app-info.json by packaging/) and whether an
# application store or package manager owns the installation (then the app never updates itself).
set(KARVO_APP_BUILD "2027" CACHE STRING "Build number of the app, written into app-info.json")
if(NOT KARVO_APP_BUILD MATCHES "^[0-9]+$")
  message(FATAL_ERROR "KARVO_APP_BUILD must be a decimal number")
endif()
if(NOT DEFINED KARVO_STORE_BUILD)
  set(KARVO_STORE_BUILD OFF)
endif()
if(KARVO_STORE_BUILD)
  set(KARVO_STORE_BUILD_LITERAL "true")
else()
  set(KARVO_STORE_BUILD_LITERAL "false")
endif()

# Turns a CMake value into a C++ string literal; refuses what would need escaping so that a
# settings file can never inject code into the generated header.
function(_karvo_literal out value name)
  if(value MATCHES "[\"\\\\\n]")
    message(FATAL_ERROR "build setting ${name} holds a quote, backslash or line break")
  endif()
  set(${out} "\"${value}\"" PARENT_SCOPE)
endfunction()

foreach(name IN LISTS _karvo_text_settings)
  if(NOT DEFINED ${name})
    message(FATAL_ERROR "build setting ${name} is missing from ${KARVO_SETTINGS_FILE}")
  endif()
  if("${${name}}" STREQUAL "" AND NOT name IN_LIST _karvo_may_be_empty)
    message(FATAL_ERROR "build setting ${name} is empty in ${KARVO_SETTINGS_FILE}")
  endif()
  if("${${name}}" MATCHES "<[^>]*>")
    message(FATAL_ERROR "build setting ${name} still holds a template placeholder: ${${name}}")
  endif()
  _karvo_literal(${name}_LITERAL "${${name}}" ${name})
endforeach()

foreach(list_name KARVO_MANIFEST_BASE_URLS KARVO_CONNECTIVITY_CHECK_URLS)
  list(LENGTH ${list_name} _count)
  if(NOT _count EQUAL 2)
    message(FATAL_ERROR "build setting ${list_name} must name exactly two addresses")
  endif()
  set(_items "")
  foreach(item IN LISTS ${list_name})
    if(item MATCHES "<[^>]*>")
      message(FATAL_ERROR "build setting ${list_name} still holds a template placeholder: ${item}")
    endif()
    _karvo_literal(_lit "${item}" ${list_name})
    list(APPEND _items "${_lit}")
  endforeach()
  list(JOIN _items ", " ${list_name}_LITERAL)
endforeach()

set(KARVO_GENERATED_INCLUDE_DIR "${CMAKE_BINARY_DIR}/generated/include")
configure_file("${CMAKE_CURRENT_LIST_DIR}/karvo_build_settings.h.in"
               "${KARVO_GENERATED_INCLUDE_DIR}/karvo_build_settings.h" @ONLY)
configure_file("${CMAKE_CURRENT_LIST_DIR}/ostrel_build_settings.h.in"
               "${KARVO_GENERATED_INCLUDE_DIR}/ostrel_build_settings.h" @ONLY)

add_library(karvo_settings INTERFACE)
add_library(karvo::settings ALIAS karvo_settings)
target_include_directories(karvo_settings INTERFACE "${KARVO_GENERATED_INCLUDE_DIR}")

add_library(ostrel_settings INTERFACE)
add_library(ostrel::settings ALIAS ostrel_settings)
target_include_directories(ostrel_settings INTERFACE "${KARVO_GENERATED_INCLUDE_DIR}")
