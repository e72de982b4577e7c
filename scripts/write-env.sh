#!/usr/bin/env bash
# Writes a .env for a local server (127.0.0.1:8080, domain localhost, store
# under ./data) with a freshly generated SECRET and server Nostr key. An
# existing .env is never touched.
set -euo pipefail
[ -e .env ] && exit 0
secret=$(head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n')
# The server's own Nostr key, so that zaps and notifications work at once.
nostrkey=$(head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n')
umask 077
cat > .env <<ENV
HOST=127.0.0.1
PORT=8080
DOMAIN=localhost
SECRET=$secret
SITE_OWNER_NAME=Harrowgap
SITE_OWNER_URL=http://localhost:8080
SITE_NAME=harrowgap
DB_DIR=./data
NOSTR_PRIVATE_KEY=$nostrkey
ENV
echo "wrote .env with a new SECRET and Nostr key; the page will be at http://localhost:8080/lnaddress"
