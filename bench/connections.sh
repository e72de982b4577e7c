#!/bin/sh
# Thousands of idle connections at once, and requests answered beside them.
set -e
cd "$(dirname "$0")"
ulimit -n 65536 2>/dev/null || true
exec node connections.mjs "${1:-5000}"
