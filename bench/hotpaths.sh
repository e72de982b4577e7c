#!/usr/bin/env bash
# Hot paths against nginx: the first-stage pay request
# (GET /.well-known/lnurlp/{user}) and NIP-05 (/.well-known/nostr.json?name=)
# of harrowgap, and nginx serving the very same bytes as static files, pinned
# to the same cores; wrk with keep-alive connections on other cores, a random
# user per request. Runs alternate (ours, nginx, ours, ...); figures are the
# medians of the runs. Then the first stage with 1,000,000 users (bulk-loaded
# through the store interface) against the same server with 10,000, the
# time the server takes to preload its record summaries, and its resident
# memory then (VmRSS of /proc/PID/status, with its parts: anonymous memory,
# the tables the server keeps; mapped files, the binary and its libraries,
# since the store's files are read rather than mapped; shared memory).
# Then pay callbacks of random users of the large store, refused once the
# record is read (one store read and decode a request), and the memory after.
# The machine's load average is printed beside the figures.
#
# Settings (environment):
#   HOTPATHS_SECONDS   length of one run (10)        HOTPATHS_RUNS   runs per figure (3)
#   HOTPATHS_USERS     users registered through the API (10000)
#   HOTPATHS_MILLION   users of the scale run, 0 skips it (1000000)
#   HOTPATHS_CPUS      cores of server and nginx (0-3); HOTPATHS_CPU1 the 1-core variant (0), "" skips it
#   HOTPATHS_WRK_CPUS  cores of wrk (4-11)           HOTPATHS_CONNS  connections (64)
#   HOTPATHS_PERF=1    profile the server (perf, cpu-clock) during its first run of each path,
#                      and of the scale run's large store
#   HOTPATHS_COMPARE=0 only the scale run
#   HOTPATHS_CALLBACK=0 skips the callback row of the scale run
#   HOTPATHS_READY=0   skips the rows of answers kept ready (bench/hotpaths-ready.sh,
#                      settings at its top): pictures, two instances on PostgreSQL
# The server logs at debug level to a file, as it would in production.
# Each figure line ends with the share of the server cores' time the
# hypervisor gave to others during the runs (median) and every run's
# req/s, p99 (ms) and that share.
set -euo pipefail
cd "$(dirname "$0")"
HERE=$(pwd)
BIN=${HARROWGAP_BIN:-$HERE/../build/harrowgap}
LOADER=${HG_BULKLOAD_BIN:-$HERE/../build/hg_bulkload}
SECONDS_RUN=${HOTPATHS_SECONDS:-10}
RUNS=${HOTPATHS_RUNS:-3}
USERS=${HOTPATHS_USERS:-10000}
MILLION=${HOTPATHS_MILLION:-1000000}
CPUS=${HOTPATHS_CPUS:-0-3}
CPU1=${HOTPATHS_CPU1-0}
WRK_CPUS=${HOTPATHS_WRK_CPUS:-4-11}
CONNS=${HOTPATHS_CONNS:-64}
NOSTR_KEY=5acff9a2f4b0b5dd8c3e6f6b0d7c1f4a8e2b9c0d1e3f5a7b9c2d4e6f8a0b1c3d

need() { command -v "$1" >/dev/null 2>&1; }
if ! need wrk || ! need nginx; then
  sudo_=""; [ "$(id -u)" = 0 ] || sudo_=sudo
  $sudo_ apt-get install -y --no-install-recommends wrk nginx-light >/dev/null || $sudo_ apt-get install -y wrk nginx >/dev/null
fi
[ -x "$BIN" ] || { echo "build harrowgap first (make build)"; exit 1; }
if [ "$MILLION" != 0 ] && [ ! -x "$LOADER" ]; then
  cmake --build "$HERE/../build" --target hg_bulkload >/dev/null
fi

WORK=$(mktemp -d /tmp/hg-hotpaths.XXXXXX)
chmod 755 "$WORK"
# shellcheck source=bench/hotpaths-common.sh
. "$HERE/hotpaths-common.sh"
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${PIDS[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT

write_random_lua "$WORK/random.lua"

# sample_peak PID OUTFILE: the highest thread count seen, every 0.1 s, until killed
sample_peak() {
  local max=0 t
  while kill -0 "$1" 2>/dev/null; do
    t=$(awk '/^Threads:/{print $2}' "/proc/$1/status" 2>/dev/null || echo 0)
    [ "${t:-0}" -gt "$max" ] && max=$t && echo "$max" >"$2"
    sleep 0.1
  done
}

# one_run PORT PATH USERS -> "rps p50 p99 p999 errors detail stolen%" (latencies in µs)
# RUN_CPUS: the server's cores, whose stolen time is measured
one_run() {
  local t0 t1
  t0=$(ticks "$RUN_CPUS")
  HG_USERS=$3 HG_PATH=$2 taskset -c "$WRK_CPUS" wrk -t "$(ncpus "$WRK_CPUS")" -c "$CONNS" -d "${SECONDS_RUN}s" \
    -s "$WORK/random.lua" "http://127.0.0.1:$1/" | awk '/^RESULT/{printf "%s %s %s %s %s %s ", $2, $3, $4, $5, $6, $7}'
  t1=$(ticks "$RUN_CPUS")
  echo "$t0 $t1" | awk '{d=$5-$2; printf "%.1f\n", (d > 0) ? 100*($4-$1)/d : 0}'
}

ms() { awk -v u="$1" 'BEGIN{printf "%.2f", u/1000}'; }

report() { # LABEL FILE
  printf '%-22s req/s %8.0f  p50 %6s ms  p99 %6s ms  p99.9 %6s ms  errors %s  stolen %s %% (runs: %s)\n' "$1" "$(col 1 "$2")" \
    "$(ms "$(col 2 "$2")")" "$(ms "$(col 3 "$2")")" "$(ms "$(col 4 "$2")")" \
    "$(awk '{s+=$5; if ($5 > 0) d = d " " $6} END{print s+0 d}' "$2")" "$(col 7 "$2")" \
    "$(awk '{printf "%s%.0f/%.2f/%s", (NR > 1) ? ", " : "", $1, $3/1000, $7}' "$2")"
}

# maybe_profiled RUN PID LABEL COMMAND...: runs COMMAND; with HOTPATHS_PERF=1,
# the first run profiles PID meanwhile and prints the top entries to stderr.
maybe_profiled() {
  local r=$1 pid=$2 label=$3 perfpid="" data
  shift 3
  if [ "${HOTPATHS_PERF:-0}" = 1 ] && [ "$r" = 1 ]; then
    data="$WORK/perf-${label//[^a-z0-9]/_}.data"
    perf record -q -e cpu-clock -F 1999 -g -p "$pid" -o "$data" -- sleep "$SECONDS_RUN" >/dev/null 2>&1 &
    perfpid=$!
  fi
  "$@"
  if [ -n "$perfpid" ]; then
    wait "$perfpid" || true
    {
      echo "   profile of the server, $label, top entries (self time):"
      perf report -i "$data" --no-children --stdio --sort symbol -g none --percent-limit 1 2>/dev/null |
        grep -E '^ +[0-9]' | head -30 | sed -e 's/  *- *- *$//' -e 's/^/   /' | cut -c1-160
    } >&2
  fi
}

# compare CPUS: alternating runs of ours and nginx on both paths
compare() {
  local cpus=$1 tag
  RUN_CPUS=$cpus
  tag=$(ncpus "$cpus")c
  start_server "srv-$tag" "$cpus" "$WORK/store"
  local srv=$SRV_PID sport=$SRV_PORT
  start_nginx "$cpus" "$WORK/expect"
  local ngx=$NGX_PID nport=$NGX_PORT
  node "$HERE/hotpaths-setup.mjs" check "http://127.0.0.1:$sport" "http://127.0.0.1:$nport" "$USERS"
  rm -f "$WORK/threads"
  sample_peak "$srv" "$WORK/threads" &
  local sampler=$!
  PIDS+=("$sampler")
  echo "-- server and nginx on cores $cpus ($tag), wrk on $WRK_CPUS, $CONNS connections, $USERS users, ${SECONDS_RUN} s runs, median of $RUNS"
  for p in lnurlp nostr; do
    : >"$WORK/ours-$p"; : >"$WORK/ngx-$p"
    for r in $(seq "$RUNS"); do
      maybe_profiled "$r" "$srv" "$p ($tag)" one_run "$sport" "$p" "$USERS" >>"$WORK/ours-$p"
      one_run "$nport" "$p" "$USERS" >>"$WORK/ngx-$p"
    done
    report "$p ours ($tag)" "$WORK/ours-$p"
    report "$p nginx ($tag)" "$WORK/ngx-$p"
    echo "machine load average after the $p runs (1, 5, 15 min): $(load)"
    printf 'ratio %s ours/nginx: %.2f (%s)\n' "$p" \
      "$(awk -v a="$(col 1 "$WORK/ours-$p")" -v b="$(col 1 "$WORK/ngx-$p")" 'BEGIN{print a/b}')" "$tag"
  done
  echo "server peak RSS: $(awk '/^VmHWM:/{printf "%.1f MB", $2/1024}' "/proc/$srv/status"), peak threads: $(cat "$WORK/threads" 2>/dev/null || echo ?) ($tag)"
  stop_pid "$sampler"
  stop_pid "$ngx"
  stop_pid "$srv"
  if grep -q . "$WORK/nginx-$nport/error.log" 2>/dev/null; then
    echo "nginx error log ($(wc -l <"$WORK/nginx-$nport/error.log") lines), first: $(head -1 "$WORK/nginx-$nport/error.log" | cut -c1-200)"
  fi
}

echo "== hot paths (machine: $(nproc) cores, load average $(load); the machine may be shared, so figures are medians of alternating runs)"
BACKEND_LOG=$WORK/backend.out
node "$HERE/watchers-backend.mjs" >"$BACKEND_LOG" &
PIDS+=("$!")
for _ in $(seq 200); do grep -q port "$BACKEND_LOG" 2>/dev/null && break; sleep 0.05; done
BACKEND_PORT=$(sed -n 's/.*"port":\([0-9]*\).*/\1/p' "$BACKEND_LOG" | head -1)

node "$HERE/hotpaths-setup.mjs" expect "$WORK/expect" "$USERS" "$NOSTR_KEY"
start_server register "$CPUS" "$WORK/store"
t0=$(date +%s)
node "$HERE/hotpaths-setup.mjs" register "http://127.0.0.1:$SRV_PORT" "$USERS" "$BACKEND_PORT"
echo "registered $USERS users through the easy API in $(( $(date +%s) - t0 )) s"
stop_pid "$SRV_PID"

if [ "${HOTPATHS_COMPARE:-1}" != 0 ]; then
  compare "$CPUS"
  [ -n "$CPU1" ] && compare "$CPU1"
fi

if [ "$MILLION" != 0 ]; then
  t0=$(date +%s)
  "$LOADER" "$WORK/million/bench-multiple.db" "$MILLION" localhost "http://127.0.0.1:$BACKEND_PORT" 32
  echo "-- scale: $MILLION users bulk-loaded through the store interface in $(( $(date +%s) - t0 )) s"
  RUN_CPUS=$CPUS
  t0=$(date +%s.%N)
  start_server big "$CPUS" "$WORK/million"
  big=$SRV_PID bport=$SRV_PORT
  # The record summaries are filled from the whole store at start: wait for that.
  for _ in $(seq 6000); do grep -q "record summaries preloaded" "$WORK/big/stderr.log" && break; sleep 0.1; done
  echo "preloaded $(awk -v a="$t0" -v b="$(date +%s.%N)" 'BEGIN{printf "%.1f", b-a}') s after the start"
  grep -h "record summaries preloaded" "$WORK/big/stderr.log" | sed 's/^/server: /' || true
  sleep 1
  echo "idle server RSS with $MILLION users: $(rss "$big"), threads $(threads "$big")"
  start_server small "$CPUS" "$WORK/store"
  small=$SRV_PID smport=$SRV_PORT
  : >"$WORK/res-big"; : >"$WORK/res-small"
  for r in $(seq "$RUNS"); do
    one_run "$smport" lnurlp "$USERS" >>"$WORK/res-small"
    maybe_profiled "$r" "$big" "lnurlp $MILLION users" one_run "$bport" lnurlp "$MILLION" >>"$WORK/res-big"
  done
  echo "machine load average after the runs (1, 5, 15 min): $(load)"
  report "lnurlp $USERS users" "$WORK/res-small"
  report "lnurlp $MILLION users" "$WORK/res-big"
  printf 'ratio lnurlp %s/%s users: %.2f\n' "$MILLION" "$USERS" \
    "$(awk -v a="$(col 1 "$WORK/res-big")" -v b="$(col 1 "$WORK/res-small")" 'BEGIN{print a/b}')"
  echo "server RSS with $MILLION users after the runs: $(rss "$big"), threads $(threads "$big")"
  if [ "${HOTPATHS_CALLBACK:-1}" != 0 ]; then
    : >"$WORK/res-cb"
    for r in $(seq "$RUNS"); do
      maybe_profiled "$r" "$big" "callback $MILLION users" one_run "$bport" callback "$MILLION" >>"$WORK/res-cb"
    done
    report "callback $MILLION users" "$WORK/res-cb"
    echo "server RSS with $MILLION users after the callbacks: $(rss "$big"), threads $(threads "$big")"
  fi
  stop_pid "$small"
  stop_pid "$big"
fi

if [ "${HOTPATHS_READY:-1}" != 0 ]; then
  HARROWGAP_BIN=$BIN HOTPATHS_CPUS=$CPUS HOTPATHS_WRK_CPUS=$WRK_CPUS HOTPATHS_CONNS=$CONNS bash "$HERE/hotpaths-ready.sh"
fi
