#!/bin/sh
# Every benchmark, with figures on standard output. Needs `make build`.
set -e
cd "$(dirname "$0")"
echo "== payment watchers"
sh ./watchers.sh "${WATCHES:-2000}"
echo "== open connections"
sh ./connections.sh "${CONNECTIONS:-5000}"
echo "== callback isolation"
sh ./isolation.sh "${HANGING:-1000}"
echo "== hot paths"
bash ./hotpaths.sh
