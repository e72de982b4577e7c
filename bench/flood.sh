#!/bin/sh
# Descriptor flood: kind "commando" registrations whose host accepts and
# never answers (4,500 in a few seconds, then 10,100); others keep being
# served within 1.5 x their usual latency. Loopback only.
set -e
cd "$(dirname "$0")"
[ -x ../build/hg_probe ] || cmake --build ../build --target hg_probe >/dev/null
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
exec node flood.mjs "${1:-4500}" "${2:-10100}"
