#!/bin/sh
# Payment watchers under load: 2,000 concurrent watches against a backend that
# answers at once (median poll interval, threads, resident memory), and 200
# whose backend hangs. Needs the built binary (build/harrowgap) and the npm peers.
set -e
cd "$(dirname "$0")"
exec node watchers-driver.mjs watchers "${1:-2000}"
