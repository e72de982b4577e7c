#!/bin/sh
# Fair shares from outside (bench/shares.mjs): many accounts on many silent
# backend machines, and idle connections from one address up to the
# descriptor limit. The server runs on SERVER_CPUS (default 0-3), the
# attacker and the probes on the other cores. Scaled by the first three
# arguments of each row; the hard descriptor limit bounds what fits.
set -e
cd "$(dirname "$0")"
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
export SERVER_CPUS="${SERVER_CPUS:-0-3}"
others="$(awk -v n="$(nproc)" 'BEGIN { print (n > 4 ? "4-" (n - 1) : "0-" (n - 1)) }')"
run() { taskset -c "$others" node shares.mjs "$@"; }
status=0
run callbacks "${ROW1_ACCOUNTS:-40}" "${ROW1_EACH:-500}" "${ROW1_HOSTS:-40}" || status=1
run callbacks "${ROW2_ACCOUNTS:-2000}" "${ROW2_EACH:-10}" "${ROW2_HOSTS:-200}" || status=1
run callbacks "${ROW3_ACCOUNTS:-1000}" "${ROW3_EACH:-100}" "${ROW3_HOSTS:-200}" || status=1
FD_LIMIT="${IDLE_FD_LIMIT:-4096}" run idle || status=1
exit $status
