#!/usr/bin/env bash
# Makes the development key material kept in this folder: the catalog, update, core and release
# (app bundle) signing keys, a test CA and the HTTPS server certificates of the local test servers.
# Test material only: a release build never pins or trusts any of it. Prints the public halves in
# the form that cmake/settings/development.cmake declares them.
set -euo pipefail
cd "$(dirname "$0")"

b64url() { base64 -w0 | tr '+/' '-_' | tr -d '='; }
b64() { base64 -w0; }

if [ "${1:-}" != "--print" ]; then
  openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out catalog-signing.pem
  openssl genpkey -algorithm ED25519 -out update-signing.pem
  openssl genpkey -algorithm ED25519 -out core-signing.pem
  openssl genpkey -algorithm ED25519 -out release-signing.pem

  openssl req -x509 -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 3650 \
    -subj "/CN=KARVO Development CA" -keyout ca.key -out ca.pem \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign"
  openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes \
    -subj "/CN=localhost" -keyout server.key -out server.csr
  cat > server.ext <<'EXT'
basicConstraints=CA:FALSE
keyUsage=critical,digitalSignature
extendedKeyUsage=serverAuth
subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1,DNS:*.mirror.karvo.test
EXT
  openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 3650 \
    -extfile server.ext -out server.pem
  rm -f server.csr server.ext ca.srl
fi

point=$(openssl pkey -in catalog-signing.pem -pubout -outform DER | tail -c 64 | xxd -p | tr -d '\n')
x=$(echo "${point:0:64}" | xxd -r -p | b64url)
y=$(echo "${point:64:64}" | xxd -r -p | b64url)
echo "set(KARVO_CATALOG_KEY_X \"$x\")"
echo "set(KARVO_CATALOG_KEY_Y \"$y\")"
echo "set(KARVO_UPDATE_KEY \"$(openssl pkey -in update-signing.pem -pubout -outform DER | tail -c 32 | b64url)\")"
echo "set(KARVO_CORE_SIGNING_KEY \"$(openssl pkey -in core-signing.pem -pubout -outform DER | tail -c 32 | b64)\")"
echo "set(KARVO_RELEASE_SIGNING_KEY \"$(openssl pkey -in release-signing.pem -pubout -outform DER | tail -c 32 | b64url)\")"
