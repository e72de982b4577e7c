#!/bin/sh
# Every benchmark, with figures on standard output. Needs `make build`.
set -e
cd "$(dirname "$0")"
echo "== payment watchers"
sh ./watchers.sh "${WATCHES:-2000}"
echo "== open connections"
sh ./connections.sh "${CONNECTIONS:-5000}"
echo "== callback isolation"
sh ./isolation.sh "${HANGING:-12000}"
echo "== registrations with an endless picture"
node ./pictures.mjs "${PICTURE_REGISTRATIONS:-300}"
echo "== paid zaps naming silent relays"
node ./zaprelays.mjs "${SILENT_ZAPS:-20}" "${SILENT_RELAYS:-50}"
echo "== fair shares: many accounts on silent hosts, idle connections from one address"
sh ./shares.sh
echo "== descriptor flood"
sh ./flood.sh
echo "== abuse: size bombs, smuggling, leaked credentials, forged requests"
sh ./abuse.sh "${ABUSE_CLIENTS:-100}"
echo "== store: RocksDB and PostgreSQL"
sh ./store.sh "${STORE_SECONDS:-5}" "${STORE_CONNECTIONS:-64}" "${STORE_RECORDS:-100000}"
echo "== hot paths"
bash ./hotpaths.sh
echo "== payment watch leases on PostgreSQL"
node ./leases.mjs "${LEASED_WATCHES:-1000}"
