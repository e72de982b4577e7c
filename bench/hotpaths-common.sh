# What bench/hotpaths.sh and bench/hotpaths-ready.sh share, sourced by both:
# ports, the server and nginx started on given cores, the random-user wrk
# script, the cores' stolen and busy time, resident memory and medians.
# The sourcing script sets BIN (the server), WORK (its folder, removed at
# the end) and NOSTR_KEY, and ends every pid that start_* adds to PIDS.

NGINX=$(command -v nginx || echo /usr/sbin/nginx)
PIDS=()

freeport() { node -e 'const s=require("net").createServer();s.listen(0,"127.0.0.1",()=>{console.log(s.address().port);s.close()})'; }
waitport() { for _ in $(seq 600); do (exec 3<>/dev/tcp/127.0.0.1/"$1") 2>/dev/null && return 0; sleep 0.05; done; return 1; }
ncpus() { taskset -c "$1" nproc; }
stop_pid() { kill "$1" 2>/dev/null || true; wait "$1" 2>/dev/null || true; }
threads() { awk '/^Threads:/{print $2}' "/proc/$1/status"; }

# start_server NAME CPUS STORE [VAR=value...] -> SRV_PID SRV_PORT
# STORE: a RocksDB folder (DB_DIR) or a postgres URL (STORE_URL).
start_server() {
  local name=$1 cpus=$2 store=$3; shift 3
  SRV_PORT=$(freeport)
  mkdir -p "$WORK/$name"
  local where="DB_DIR=$store"
  [[ $store == postgres* ]] && where="STORE_URL=$store"
  ( cd "$WORK/$name" && exec env -i PATH="$PATH" HOST=127.0.0.1 PORT="$SRV_PORT" DOMAIN=localhost SECRET=bench \
      SITE_OWNER_NAME=o SITE_OWNER_URL=https://o SITE_NAME=bench "$where" RELAYS=ws://127.0.0.1:1 \
      NIP05=true NOSTR_PRIVATE_KEY=$NOSTR_KEY "$@" taskset -c "$cpus" "$BIN" 2>>"$WORK/$name/stderr.log" >/dev/null ) &
  SRV_PID=$!
  PIDS+=("$SRV_PID")
  waitport "$SRV_PORT"
}

# start_nginx CPUS DIR -> NGX_PID NGX_PORT; serves DIR/lnurlp/<name> and
# DIR/nostr/<name>.json as the two paths, one worker per core.
start_nginx() {
  NGX_PORT=$(freeport)
  local d="$WORK/nginx-$NGX_PORT"
  mkdir -p "$d"
  cat >"$d/nginx.conf" <<NGX
daemon off;
worker_processes $(ncpus "$1");
pid $d/nginx.pid;
error_log $d/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_requests 100000000;
  keepalive_timeout 60s;
  open_file_cache max=12000 inactive=60s;
  client_body_temp_path $d; proxy_temp_path $d; fastcgi_temp_path $d; uwsgi_temp_path $d; scgi_temp_path $d;
  server {
    listen 127.0.0.1:$NGX_PORT;
    root $2;
    location /.well-known/lnurlp/ { default_type "text/plain; charset=utf-8"; alias $2/lnurlp/; }
    location = /.well-known/nostr.json { default_type "application/json; charset=utf-8"; try_files /nostr/\$arg_name.json =404; }
  }
}
NGX
  taskset -c "$1" "$NGINX" -e "$d/error.log" -c "$d/nginx.conf" -p "$d" 2>>"$d/error.log" &
  NGX_PID=$!
  PIDS+=("$NGX_PID")
  waitport "$NGX_PORT"
}

# write_random_lua FILE: wrk asks for a random user u0000000.. of HG_USERS
# on HG_PATH (lnurlp, nostr, or callback: a pay callback whose amount is
# refused once the record is read, so one store read a request when the
# users outnumber the record cache) and ends with one line
# "RESULT req/s p50 p99 p99.9 errors detail" (latencies in µs).
write_random_lua() {
  cat >"$1" <<'LUA'
local users = tonumber(os.getenv("HG_USERS"))
local kind = os.getenv("HG_PATH")
math.randomseed(os.time() + tonumber(tostring({}):match("0x(%x+)") or "0", 16) % 100000)
request = function()
  local name = string.format("u%07d", math.random(0, users - 1))
  if kind == "nostr" then
    return wrk.format("GET", "/.well-known/nostr.json?name=" .. name)
  end
  if kind == "callback" then
    return wrk.format("GET", "/.well-known/lnurlp/" .. name .. "?amount=x")
  end
  return wrk.format("GET", "/.well-known/lnurlp/" .. name)
end
done = function(summary, latency, requests)
  local bad = summary.errors.connect + summary.errors.read + summary.errors.write + summary.errors.status + summary.errors.timeout
  io.write(string.format("RESULT %.0f %d %d %d %d %s\n", summary.requests / (summary.duration / 1e6),
    latency:percentile(50), latency:percentile(99), latency:percentile(99.9), bad,
    string.format("connect=%d,read=%d,write=%d,status=%d,timeout=%d", summary.errors.connect, summary.errors.read,
      summary.errors.write, summary.errors.status, summary.errors.timeout)))
end
LUA
}

# The cores of a list like "0-3,6", one per line.
cores() { local p; for p in ${1//,/ }; do if [[ $p == *-* ]]; then seq "${p%-*}" "${p#*-}"; else echo "$p"; fi; done; }
# "stolen total busy" clock ticks of those cores so far: stolen is the time
# the hypervisor ran something else on them (a shared virtual machine),
# which stalls every connection at once and shows in the tail latencies.
ticks() { cores "$1" | awk 'NR==FNR{want["cpu" $1]=1; next} ($1 in want){for (i=2; i<=9; i++) t+=$i; s+=$9; b+=$2+$3+$4+$7+$8} END{print s+0, t+0, b+0}' - /proc/stat; }

# Resident memory of a process and what it is made of: anonymous memory
# (heap, stacks: the tables the server keeps) and pages of mapped files
# (the binary and its libraries; the store's files are read, not mapped).
rss() { awk '/^VmRSS:/{r=$2} /^RssAnon:/{a=$2} /^RssFile:/{f=$2} /^RssShmem:/{m=$2} END{printf "%.1f MB (anonymous %.1f MB, mapped files %.1f MB, shared %.1f MB)", r/1024, a/1024, f/1024, m/1024}' "/proc/$1/status"; }
load() { cut -d' ' -f1-3 /proc/loadavg; }
median() { sort -n | awk '{a[NR]=$1} END{print (NR%2)? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }
col() { awk -v c="$1" '{print $c}' "$2" | median; }
