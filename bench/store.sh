#!/bin/sh
# First-stage throughput on RocksDB and on PostgreSQL, and the copy tool's rate.
#   sh store.sh [SECONDS] [CONNECTIONS] [RECORDS]
set -e
cd "$(dirname "$0")"
exec node store.mjs "$@"
