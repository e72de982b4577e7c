#!/usr/bin/env bash
# Hot paths against nginx, the cases of answers kept ready: users with a
# 10 KB picture, two instances on one PostgreSQL (each measured alone, and
# how soon a write on one is answered by the other), and many users on
# RocksDB against 10,000. nginx serves the very bytes the server answered
# (fetched once from it), on the same cores; wrk on others, a random user
# per request; alternating runs, medians. Every figure line ends with the
# share of the server cores' time stolen by the hypervisor during the runs.
#
# Settings (environment):
#   HARROWGAP_BIN     the server (build/harrowgap)   HOTPATHS_SECONDS  run length (5)
#   HOTPATHS_RUNS     runs per figure (3)            HOTPATHS_USERS    users (10000)
#   HOTPATHS_PLAIN=1  users without a picture, RocksDB (0 skips)
#   HOTPATHS_PICTURE_USERS  users with a picture (2000), 0 skips
#   HOTPATHS_PG_COMPARE=1   the two instances against nginx (0: only write-to-read)
#   HOTPATHS_PG=1     the PostgreSQL rows (0 skips)  HOTPATHS_MANY     users of the scale row (0 skips)
#   HOTPATHS_CPUS     server and nginx cores (0-3)   HOTPATHS_WRK_CPUS wrk cores (4-11)
#   HOTPATHS_CONNS    connections (64)
set -euo pipefail
cd "$(dirname "$0")"
HERE=$(pwd)
BIN=${HARROWGAP_BIN:-$HERE/../build/harrowgap}
LOADER=${HG_BULKLOAD_BIN:-$HERE/../build/hg_bulkload}
SECONDS_RUN=${HOTPATHS_SECONDS:-5}
RUNS=${HOTPATHS_RUNS:-3}
USERS=${HOTPATHS_USERS:-10000}
PUSERS=${HOTPATHS_PICTURE_USERS:-2000}
PG=${HOTPATHS_PG:-1}
PLAIN=${HOTPATHS_PLAIN:-1}
PG_COMPARE=${HOTPATHS_PG_COMPARE:-1}
MANY=${HOTPATHS_MANY:-0}
CPUS=${HOTPATHS_CPUS:-0-3}
WRK_CPUS=${HOTPATHS_WRK_CPUS:-4-11}
CONNS=${HOTPATHS_CONNS:-64}
NOSTR_KEY=5acff9a2f4b0b5dd8c3e6f6b0d7c1f4a8e2b9c0d1e3f5a7b9c2d4e6f8a0b1c3d
export HG_NODE_MODULES=$HERE/../tests/node/node_modules
WORK=$(mktemp -d /tmp/hg-ready.XXXXXX)
chmod 755 "$WORK"
# shellcheck source=bench/hotpaths-common.sh
. "$HERE/hotpaths-common.sh"
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${PIDS[@]}"; do wait "$p" 2>/dev/null || true; done
  [ -n "${PGDATA_DIR:-}" ] && su postgres -c "$PGBIN/pg_ctl -D $PGDATA_DIR -m immediate stop" >/dev/null 2>&1 || true
  rm -rf "$WORK"
}
trap cleanup EXIT

# fetch_expect PORT USERS DIR: what the server answers, as nginx's files
fetch_expect() {
  node - "$1" "$2" "$3" <<'JS'
const [port, users, dir] = process.argv.slice(2);
const fs = require('fs'); const http = require('http');
fs.mkdirSync(dir + '/lnurlp', { recursive: true }); fs.mkdirSync(dir + '/nostr', { recursive: true });
const agent = new http.Agent({ keepAlive: true, maxSockets: 16 });
const get = (p) => new Promise((ok, bad) => http.get({ host: '127.0.0.1', port, path: p, agent }, (r) => {
  const c = []; r.on('data', (d) => c.push(d)); r.on('end', () => r.statusCode === 200 ? ok(Buffer.concat(c)) : bad(new Error(p + ' ' + r.statusCode)));
}).on('error', bad));
(async () => {
  let next = 0;
  await Promise.all(Array.from({ length: 16 }, async () => {
    while (next < Number(users)) {
      const n = 'u' + String(next++).padStart(7, '0');
      fs.writeFileSync(`${dir}/lnurlp/${n}`, await get('/.well-known/lnurlp/' + n));
      fs.writeFileSync(`${dir}/nostr/${n}.json`, await get('/.well-known/nostr.json?name=' + n));
    }
  }));
  agent.destroy();
})().catch((e) => { console.error(e); process.exit(1); });
JS
}

write_random_lua "$WORK/random.lua"

# one_run PORT PATH USERS -> "rps p50 p99 errors stolen% busy%"
one_run() {
  local t0 t1
  t0=$(ticks "$CPUS")
  HG_USERS=$3 HG_PATH=$2 taskset -c "$WRK_CPUS" wrk -t "$(ncpus "$WRK_CPUS")" -c "$CONNS" -d "${SECONDS_RUN}s" \
    -s "$WORK/random.lua" "http://127.0.0.1:$1/" | awk '/^RESULT/{printf "%s %s %s %s ", $2, $3, $4, $6}'
  t1=$(ticks "$CPUS")
  echo "$t0 $t1" | awk '{d=$5-$2; printf "%.1f %.1f\n", (d > 0) ? 100*($4-$1)/d : 0, (d > 0) ? 100*($6-$3)/d : 0}'
}
report() { # LABEL FILE
  printf '%-34s req/s %8.0f  p50 %5.2f ms  p99 %5.2f ms  errors %s  stolen %s %%  busy %s %%\n' "$1" "$(col 1 "$2")" \
    "$(awk -v u="$(col 2 "$2")" 'BEGIN{print u/1000}')" "$(awk -v u="$(col 3 "$2")" 'BEGIN{print u/1000}')" \
    "$(awk '{s+=$4} END{print s+0}' "$2")" "$(col 5 "$2")" "$(col 6 "$2")"
}
ratio() { awk -v a="$(col "$3" "$1")" -v b="$(col "$3" "$2")" 'BEGIN{printf "%.2f", a/b}'; }

# compare LABEL PORT NGXPORT USERS: alternating runs of both paths
compare() {
  local label=$1 port=$2 nport=$3 users=$4 p r
  for p in lnurlp nostr; do
    : >"$WORK/o"; : >"$WORK/n"
    for r in $(seq "$RUNS"); do
      one_run "$port" "$p" "$users" >>"$WORK/o"
      one_run "$nport" "$p" "$users" >>"$WORK/n"
    done
    report "$p $label ours" "$WORK/o"
    report "$p $label nginx" "$WORK/n"
    echo "ratio $p $label: $(ratio "$WORK/o" "$WORK/n" 1) (p99 $(ratio "$WORK/o" "$WORK/n" 3) x nginx's)"
  done
}

# The users' backend (LND REST, real signed invoices): saves check it.
node "$HERE/watchers-backend.mjs" >"$WORK/backend.out" &
PIDS+=("$!")
for _ in $(seq 200); do grep -q port "$WORK/backend.out" 2>/dev/null && break; sleep 0.05; done
BACKEND="http://127.0.0.1:$(sed -n 's/.*"port":\([0-9]*\).*/\1/p' "$WORK/backend.out" | head -1)"

echo "== ready answers: $BIN; server on $CPUS, wrk on $WRK_CPUS, $CONNS connections, ${SECONDS_RUN} s runs, median of $RUNS; load $(cut -d' ' -f1-3 /proc/loadavg)"

if [ "$PLAIN" != 0 ]; then
  "$LOADER" "$WORK/plain/bench-multiple.db" "$USERS" localhost "$BACKEND" 8
  start_server plain "$CPUS" "$WORK/plain"
  fetch_expect "$SRV_PORT" "$USERS" "$WORK/expect-plain"
  echo "-- $USERS users without a picture (RocksDB)"
  start_nginx "$CPUS" "$WORK/expect-plain"
  compare "10k" "$SRV_PORT" "$NGX_PORT" "$USERS"
  echo "server RSS $(rss "$SRV_PID"), threads $(threads "$SRV_PID")"
  stop_pid "$NGX_PID"; stop_pid "$SRV_PID"
fi

if [ "$PUSERS" != 0 ]; then
  HG_BULKLOAD_PICTURE=10000 "$LOADER" "$WORK/pic/bench-multiple.db" "$PUSERS" localhost "$BACKEND" 8
  start_server pic "$CPUS" "$WORK/pic" GET_NOSTR_PROFILE=true
  fetch_expect "$SRV_PORT" "$PUSERS" "$WORK/expect-pic"
  echo "-- $PUSERS users with a picture: first stage $(wc -c <"$WORK/expect-pic/lnurlp/u0000000") bytes"
  start_nginx "$CPUS" "$WORK/expect-pic"
  compare "picture" "$SRV_PORT" "$NGX_PORT" "$PUSERS"
  echo "server RSS $(rss "$SRV_PID"), threads $(threads "$SRV_PID")"
  stop_pid "$NGX_PID"; stop_pid "$SRV_PID"
fi

if [ "$PG" != 0 ]; then
  PGBIN=$(ls -d /usr/lib/postgresql/*/bin | sort -V | tail -1)
  PGDATA_DIR=$WORK/pgdata; PGPORT=$(freeport)
  mkdir -p "$PGDATA_DIR"; chown postgres "$PGDATA_DIR" "$WORK"
  su postgres -c "$PGBIN/initdb -D $PGDATA_DIR -A trust -U postgres" >/dev/null
  su postgres -c "$PGBIN/pg_ctl -D $PGDATA_DIR -o '-p $PGPORT -k $PGDATA_DIR -c listen_addresses=127.0.0.1 -c max_connections=300' -l $PGDATA_DIR/log -w start" >/dev/null
  URL="postgresql://postgres@127.0.0.1:$PGPORT/postgres"
  "$LOADER" "$URL" "$USERS" localhost "$BACKEND" 8
  start_server pga "$CPUS" "$URL"; A_PID=$SRV_PID; A_PORT=$SRV_PORT
  start_server pgb "$CPUS" "$URL"; B_PID=$SRV_PID; B_PORT=$SRV_PORT
  if [ "$PG_COMPARE" != 0 ]; then
    fetch_expect "$A_PORT" "$USERS" "$WORK/expect-pg"
    start_nginx "$CPUS" "$WORK/expect-pg"
    echo "-- two instances on one PostgreSQL ($USERS users), each measured alone"
    compare "pg A" "$A_PORT" "$NGX_PORT" "$USERS"
    compare "pg B" "$B_PORT" "$NGX_PORT" "$USERS"
    echo "instance RSS $(rss "$A_PID"), threads $(threads "$A_PID")"
    stop_pid "$NGX_PID"
  fi
  # Each write changes a user's key through A's account API; B has answered
  # the old key just before, and is asked again until it answers the new one.
  node - "$A_PORT" "$B_PORT" "$BACKEND" <<'JS'
const [a, b] = process.argv.slice(2, 4).map(Number);
const backend = process.argv[4];
const http = require('http');
const crypto = require('crypto');
const { nip19 } = require(process.env.HG_NODE_MODULES + '/nostr-tools');
const agent = new http.Agent({ keepAlive: true, maxSockets: 4 });
const req = (port, method, path, body, headers = {}) => new Promise((ok, bad) => {
  const r = http.request({ host: '127.0.0.1', port, method, path, agent, headers }, (res) => {
    const c = []; res.on('data', (d) => c.push(d)); res.on('end', () => ok({ status: res.statusCode, body: Buffer.concat(c).toString() }));
  });
  r.on('error', bad); if (body) r.write(body); r.end();
});
(async () => {
  const times = [];
  for (let i = 0; i < 200; i++) {
    const name = 'u' + String(i).padStart(7, '0');
    const hex = crypto.createHash('sha256').update('changed ' + i + ' ' + Date.now()).digest('hex');
    const before = await req(b, 'GET', '/.well-known/nostr.json?name=' + name);
    if (before.status !== 200) throw new Error('B before: ' + before.status);
    const pin = crypto.createHmac('sha256', 'bench').update(name + '@localhost').digest('hex');
    const body = JSON.stringify({ name, domain: 'localhost', kind: 'lnd', host: backend, key: 'AAAA', npub: nip19.npubEncode(hex) });
    const r = await req(a, 'PUT', `/api/v1/users/${name}@localhost`, body, { 'Content-Type': 'application/json', 'X-Pin': pin });
    const t0 = process.hrtime.bigint();
    if (r.status !== 201) throw new Error('update ' + r.status + ' ' + r.body);
    for (;;) {
      const g = await req(b, 'GET', '/.well-known/nostr.json?name=' + name);
      if (g.status === 200 && g.body.includes(hex)) break;
    }
    times.push(Number(process.hrtime.bigint() - t0) / 1e6);
  }
  times.sort((x, y) => x - y);
  const q = (p) => times[Math.min(times.length - 1, Math.floor(p * times.length))].toFixed(1);
  console.log(`write on A (acknowledged) visible on B: p50 ${q(0.5)} ms, p99 ${q(0.99)} ms, max ${q(1)} ms (${times.length} writes)`);
  agent.destroy();
})().catch((e) => { console.error(e); process.exit(1); });
JS
  stop_pid "$A_PID"; stop_pid "$B_PID"
fi

if [ "$MANY" != 0 ]; then
  "$LOADER" "$WORK/small/bench-multiple.db" "$USERS" localhost "$BACKEND" 8
  if [ -n "${HOTPATHS_MANY_STORE:-}" ]; then big=$HOTPATHS_MANY_STORE; else
    t0=$(date +%s)
    "$LOADER" "$WORK/many/bench-multiple.db" "$MANY" localhost "$BACKEND" 8
    echo "-- $MANY users bulk-loaded in $(( $(date +%s) - t0 )) s"
    big=$WORK/many
  fi
  t0=$(date +%s.%N)
  start_server many "$CPUS" "$big"; M_PID=$SRV_PID; M_PORT=$SRV_PORT
  for _ in $(seq 6000); do grep -q "record summaries preloaded" "$WORK/many/stderr.log" 2>/dev/null && break; sleep 0.1; done
  echo "preloaded after $(awk -v a="$t0" -v b="$(date +%s.%N)" 'BEGIN{printf "%.1f", b-a}') s: $(grep -h "record summaries preloaded" "$WORK/many/stderr.log" | head -1)"
  echo "idle RSS with $MANY users: $(rss "$M_PID"), threads $(threads "$M_PID")"
  start_server small "$CPUS" "$WORK/small"; S_PID=$SRV_PID; S_PORT=$SRV_PORT
  for p in lnurlp nostr; do
    : >"$WORK/s"; : >"$WORK/m"
    for _ in $(seq "$RUNS"); do
      one_run "$S_PORT" "$p" "$USERS" >>"$WORK/s"
      one_run "$M_PORT" "$p" "$MANY" >>"$WORK/m"
    done
    report "$p $USERS users" "$WORK/s"
    report "$p $MANY users" "$WORK/m"
    echo "ratio $p $MANY/$USERS users: $(ratio "$WORK/m" "$WORK/s" 1)"
  done
  echo "RSS with $MANY users after the runs: $(rss "$M_PID"), threads $(threads "$M_PID")"
  stop_pid "$S_PID"; stop_pid "$M_PID"
fi
