# Development build settings: the local catalog test server and the test keys of testing/keys/.
# A release build passes its own file with -DKARVO_SETTINGS_FILE=... at configure time.

set(KARVO_MANIFEST_BASE_URLS
    "https://localhost:8443/app/"
    "https://127-0-0-1.mirror.karvo.test:8444/app/")
set(KARVO_ADDRESS_EMBEDDING_DOMAIN "mirror.karvo.test")

set(KARVO_CATALOG_TRUST_DOMAIN "karvo.test")
set(KARVO_CATALOG_KEY_KID "karvo-catalog-2026-09")
set(KARVO_CATALOG_KEY_ISSUER "karvo")
# Public half of testing/keys/catalog-signing.pem (P-256, unpadded base64url coordinates).
set(KARVO_CATALOG_KEY_X "xHs6Vg4k1gshSfQyXqrNKr_GMU-PkT59uz9F_GpAujE")
set(KARVO_CATALOG_KEY_Y "xDizwufiaAh0lTt9QHvuvN042sOtVYGkllqhrMOTkV4")

set(KARVO_UPDATE_KEY_KID "karvo-update-2026-09")
# Public half of testing/keys/update-signing.pem (Ed25519, 32 bytes in unpadded base64url).
set(KARVO_UPDATE_KEY "RGqyou7rdsJaxpRajuCJO1GYTEUTjhqqcopwP5s7Dmc")
# Public half of testing/keys/core-signing.pem (Ed25519, 32 bytes in base64).
set(KARVO_CORE_SIGNING_KEY "pcWorNeDwfim1VTvAQ/HnmvcxC/9/DwaqQhJKawWtdU=")

set(KARVO_SIGNING_TEAM_ID "KARVOTEST1")
set(KARVO_ALTERNATE_SIGNING_TEAM_ID "")
set(KARVO_EXTRA_CLIENT_REQUIREMENT "")
set(KARVO_APP_BUNDLE_IDENTIFIER "app.karvo.KARVO")
set(KARVO_HELPER_DAEMON_LABEL "app.karvo.ostrel-helper")
set(KARVO_LEGACY_DAEMON_LABEL "app.karvo.helper")

# Linux client check: where the trusted app executable is installed, and the group whose members
# may open the daemon's socket.
set(KARVO_TRUSTED_APP_EXECUTABLE "/opt/karvo/bin/KARVO")
set(KARVO_SOCKET_GROUP "users")

set(KARVO_CONNECTIVITY_CHECK_URLS
    "https://localhost:8445/generate_204"
    "https://127.0.0.1:8445/generate_204")
set(KARVO_TERMS_URL "https://localhost:8443/terms")
set(KARVO_PRIVACY_URL "https://localhost:8443/privacy")
set(KARVO_SUPPORT_CHAT_URL "https://t.me/karvo_support")
set(KARVO_SUPPORT_HANDLE "@karvo_support")

# The app's version text; the build number is KARVO_APP_BUILD (cache, default 2027).
set(KARVO_APP_VERSION "1.3.17")
# Development builds offer the linux-x86_64 release of a release document so that self-update runs
# end to end; a package build (KARVO_STORE_BUILD ON) offers none.
set(KARVO_RELEASE_PLATFORM "linux-x86_64")
set(KARVO_STORE_BUILD OFF)
# Public half of testing/keys/release-signing.pem (Ed25519, 32 bytes in unpadded base64url): the key
# that signs an app bundle's manifest (packaging/make-bundle).
set(KARVO_RELEASE_SIGNING_KEY "wvcjQDPmpyuP6bNACaLpsZkZOIQPyiVJOA2-kuC9K_g")

# Test builds trust this CA in addition to the system store; a release build sets it empty.
set(KARVO_DEVELOPMENT_CA_FILE "${CMAKE_SOURCE_DIR}/testing/keys/ca.pem")
