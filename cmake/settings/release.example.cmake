# Release build settings: a template. Copy it outside the repository, replace every value in
# angle brackets, and configure with -DKARVO_SETTINGS_FILE=/path/to/your-copy.cmake. The private
# keys named at the end stay on the release machine; only their public halves are written here.
# README.md ("Making a release settings file") says how to make each key. Configuring with this
# file unchanged fails: the placeholders are not valid values.

# Where the app fetches the subscription manifest: two independent HTTPS bases, tried in order.
set(KARVO_MANIFEST_BASE_URLS
    "https://<primary-host>/app/"
    "https://<mirror-host>/app/")
# Addresses under this domain embed an IP address in their first label (127-0-0-1.DOMAIN).
set(KARVO_ADDRESS_EMBEDDING_DOMAIN "<mirror-domain>")

# The server catalog's signature: trust domain, key id and issuer, and the P-256 public key's
# coordinates in unpadded base64url (43 characters each).
set(KARVO_CATALOG_TRUST_DOMAIN "<catalog-domain>")
set(KARVO_CATALOG_KEY_KID "<catalog-key-id>")
set(KARVO_CATALOG_KEY_ISSUER "<catalog-issuer>")
set(KARVO_CATALOG_KEY_X "<catalog-key-x>")
set(KARVO_CATALOG_KEY_Y "<catalog-key-y>")

# The release document key (Ed25519 public key, unpadded base64url). Its key id is fixed.
set(KARVO_UPDATE_KEY_KID "karvo-update-2026-09")
set(KARVO_UPDATE_KEY "<update-public-key>")
# The core-signing key (Ed25519 public key, standard base64 with padding): the daemon runs only a
# sing-box signed with its private half.
set(KARVO_CORE_SIGNING_KEY "<core-signing-public-key>")

# Who may drive the daemon: the app's identifier and signing team (written into app-info.json).
set(KARVO_SIGNING_TEAM_ID "<TEAMID>")
set(KARVO_ALTERNATE_SIGNING_TEAM_ID "")
set(KARVO_EXTRA_CLIENT_REQUIREMENT "")
set(KARVO_APP_BUNDLE_IDENTIFIER "app.karvo.KARVO")
set(KARVO_HELPER_DAEMON_LABEL "app.karvo.ostrel-helper")
set(KARVO_LEGACY_DAEMON_LABEL "app.karvo.helper")
set(KARVO_TRUSTED_APP_EXECUTABLE "/opt/karvo/bin/KARVO")
# Members of this group may open the daemon's socket; the package creates it when missing.
set(KARVO_SOCKET_GROUP "users")

set(KARVO_CONNECTIVITY_CHECK_URLS
    "https://<check-host-1>/generate_204"
    "https://<check-host-2>/generate_204")
set(KARVO_TERMS_URL "https://<site>/terms")
set(KARVO_PRIVACY_URL "https://<site>/privacy")
set(KARVO_SUPPORT_CHAT_URL "https://<support-chat>")
set(KARVO_SUPPORT_HANDLE "@<support-handle>")

set(KARVO_APP_VERSION "<version, e.g. 1.3.17>")
# Packages: apt owns the installation, so the app never replaces itself.
set(KARVO_RELEASE_PLATFORM "")
set(KARVO_STORE_BUILD ON)
# The release-signing key (Ed25519 public key, unpadded base64url) that signs the app bundle's
# manifest.
set(KARVO_RELEASE_SIGNING_KEY "<release-signing-public-key>")
# A release trusts the system's certificate store alone.
set(KARVO_DEVELOPMENT_CA_FILE "")

# Packaging: the private keys that sign the shipped core and the bundle (never in the
# repository), and the packages' maintainer, homepage and copyright holder.
set(KARVO_CORE_SIGNING_KEY_FILE "</secure/path/core-signing.pem>")
set(KARVO_RELEASE_SIGNING_KEY_FILE "</secure/path/release-signing.pem>")
set(KARVO_PACKAGE_MAINTAINER "<Name> <<address>>")
set(KARVO_PACKAGE_HOMEPAGE "https://<site>/")
set(KARVO_PACKAGE_COPYRIGHT "<year> <holder>")
