#!/bin/sh
# Callback isolation: 1,000 callbacks hanging on one user's backend; another
# user's callbacks are answered as fast as without them.
set -e
cd "$(dirname "$0")"
exec node watchers-driver.mjs isolation "${1:-1000}"
