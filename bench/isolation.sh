#!/bin/sh
# Callback isolation: N callbacks (default 12,000, beyond the blocking
# executor's 10,000 threads) sent at once to one user's backend that never
# answers; another user's callbacks and first stage keep their p99 within
# 1.5 x, every hanging callback is answered, the server stays under 1 GB.
set -e
cd "$(dirname "$0")"
# Each hanging callback is a client connection of its own.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
exec node watchers-driver.mjs isolation "${1:-12000}"
