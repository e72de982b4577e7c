// Descriptor flood: registrations of kind "commando" whose host accepts and
// never answers, each sent on a connection of its own that the client
// leaves at once. First 4,500 within a few seconds, then 10,100 more; all
// the while another client times the static style sheet, a first-stage pay
// request (keep-alive) and the first stage on new connections, against the
// same client without the flood (timed before the waves and after them, so
// a change in the machine's load during the run weighs on both sides).
// The server, the flood's sender and the silent host each run in a session
// of their own, as they would on machines of their own: with the kernel's
// per-session scheduling groups, a sender in this process's session would
// take its CPU share from the measuring client (its run-queue wait grew
// about fivefold), which then times its own delay, not the server's.
//   node flood.mjs [first] [second]        the benchmark (defaults 4500 10100)
//   node flood.mjs send <url> <port> <n>   one wave (used by the benchmark)
//   node flood.mjs silent                  the silent host; prints {"port":N}
// Loopback only; every process it starts is ended by pid.
import { spawn } from 'node:child_process';
import { mkdtempSync } from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { endAll, freePort, procStatus, request as sendRequest, serverEnv, startNode as startBenchNode, waitForPort } from './request.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const BIN = process.env.HARROWGAP_BIN || path.resolve(here, '../build/harrowgap');
const PROBE = process.env.HG_PROBE_BIN || path.resolve(here, '../build/hg_probe');
const children = [];
const agent = new http.Agent({ keepAlive: true, maxSockets: 4 });
const NODE_ID = '028d7500dd4c12685d1f568b4c2b5048e8534b873319f3a8daa612b469132ec7f7';

// Cores: the server, the flood's own processes (sender, silent host) and
// the timed client each run under taskset on cores of their own, as on
// machines of their own. Sharing a core with the sender, the timed client
// waits for the CPU before it sees an answer (up to a scheduler slice, some
// 3 ms) and times that instead of the server. Defaults on 4 cores or more:
// the server on the first half, the timed client on the last core, the
// flood between; FLOOD_SERVER_CPUS, FLOOD_CLIENT_CPUS, FLOOD_PROBE_CPUS
// override ("" for no pinning).
const NCPU = os.cpus().length;
const half = Math.floor(NCPU / 2);
const layout = NCPU >= 4 ? [`0-${half - 1}`, half === NCPU - 2 ? `${half}` : `${half}-${NCPU - 2}`, `${NCPU - 1}`] : ['', '', ''];
const SERVER_CPUS = process.env.FLOOD_SERVER_CPUS ?? layout[0];
const CLIENT_CPUS = process.env.FLOOD_CLIENT_CPUS ?? layout[1];
const PROBE_CPUS = process.env.FLOOD_PROBE_CPUS ?? layout[2];
const pinned = (cpus, cmd, args) => (cpus ? ['taskset', ['-c', cpus, cmd, ...args]] : [cmd, args]);

// Requests go through this script's keep-alive agent unless told otherwise.
const request = (url, opts = {}) => sendRequest(url, { via: agent, ...opts });
// The bench's Node peers run on the flood's cores.
const startNode = (script, args = [], { own = false } = {}) =>
  startBenchNode(script, args, children, { wrap: (cmd, a) => pinned(CLIENT_CPUS, cmd, a), own });

// n registrations, 50 every 30 ms (about 1,600 a second, the rate that took
// the server down before); each connection is closed right after its
// request is written.
async function send(url, port, n) {
  const { hostname, port: sport } = new URL(url);
  let sent = 0;
  const t0 = performance.now();
  const tag = Math.random().toString(36).slice(2, 8);
  for (let i = 0; i < n; i++) {
    const form = new URLSearchParams({ name: `f${tag}${i}`, domain: 'localhost', kind: 'commando', host: `127.0.0.1:${port}`, nodeid: NODE_ID, rune: 'abc' }).toString();
    const s = net.connect(Number(sport), hostname, () => {
      s.end(`POST /api/easy/ HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: ${form.length}\r\n\r\n${form}`);
      sent++;
    });
    s.on('error', () => {});
    s.on('end', () => s.destroy());
    if (i % 50 === 49) await new Promise((r) => setTimeout(r, 30));
  }
  const ms = performance.now() - t0;
  await new Promise((r) => setTimeout(r, 500));
  console.log(JSON.stringify({ sent, ms }));
}

// A host that accepts connections and never answers, until killed.
function silentHost() {
  const s = net.createServer((c) => { c.on('error', () => {}); });
  s.listen(0, '127.0.0.1', () => console.log(JSON.stringify({ port: s.address().port })));
}

async function startServer(dir) {
  const port = await freePort();
  const env = serverEnv(port, dir);
  const p = spawn(...pinned(SERVER_CPUS, BIN, []), { env, cwd: dir, stdio: ['ignore', 'ignore', 'pipe'], detached: true });
  children.push(p);
  const log = { acceptFailed: 0, lines: 0 };
  let partial = '';
  p.stderr.on('data', (d) => {
    const lines = (partial + d).split('\n');
    partial = lines.pop();
    for (const l of lines) { log.lines++; if (l.includes('accept failed')) log.acceptFailed++; }
  });
  await waitForPort(port);
  return { proc: p, url: `http://127.0.0.1:${port}`, log };
}

const quantile = (xs, f) => { const s = [...xs].sort((a, b) => a - b); return s.length ? s[Math.min(s.length - 1, Math.floor(s.length * f))] : 0; };

// The other users' requests, one at a time, paced, for ms milliseconds,
// timed by a client of its own (bench/tools/probe.cpp) in its own session:
// a client in this process would time the sampler's reads of /proc and the
// waves' output too, and node's own delay (about half a millisecond, with
// pauses) would hide the server's.
function measure(server, ms) {
  return new Promise((resolve) => {
    const port = new URL(server.url).port;
    const p = spawn(...pinned(PROBE_CPUS, PROBE, [port, String(ms), '3']), { stdio: ['ignore', 'pipe', 'inherit'], detached: true });
    children.push(p);
    let out = '';
    p.stdout.on('data', (d) => (out += d));
    p.on('exit', () => resolve(JSON.parse(out.trim() || '{"css":[],"first":[],"fresh":[],"connect":[],"bad":1}')));
  });
}

const fmt = (xs) => `p50 ${quantile(xs, 0.5).toFixed(2)} p99 ${quantile(xs, 0.99).toFixed(2)} max ${Math.max(0, ...xs).toFixed(0)} ms`;

async function bench(first, second) {
  const dir = mkdtempSync(path.join(os.tmpdir(), 'hg-flood-'));
  try {
    const silentPort = (await startNode('flood.mjs', ['silent'], { own: true })).port;
    const backend = await startNode('watchers-backend.mjs');
    const server = await startServer(dir);
    const form = new URLSearchParams({ name: 'alice', domain: 'localhost', kind: 'lnd', host: `http://127.0.0.1:${backend.port}`, key: 'AAAA' });
    const reg = await request(`${server.url}/api/easy/`, { method: 'POST', body: form.toString(), headers: { 'Content-Type': 'application/x-www-form-urlencoded' } });
    if (reg.status < 200 || reg.status > 299) throw new Error('registration failed: ' + reg.body);
    const load0 = os.loadavg()[0];
    await measure(server, 3000); // warm up: the first seconds of client and server are slower
    const before = await measure(server, 5000);
    const idle = procStatus(server.proc.pid);
    let peak = { threads: 0, rssKb: 0, fds: 0 };
    const sampler = setInterval(() => {
      try {
        const s = procStatus(server.proc.pid);
        peak = { threads: Math.max(peak.threads, s.threads), rssKb: Math.max(peak.rssKb, s.rssKb), fds: Math.max(peak.fds, s.fds) };
      } catch {}
    }, 50);
    const wave = (n) => new Promise((resolve) => {
      const p = spawn(...pinned(CLIENT_CPUS, process.execPath, [fileURLToPath(import.meta.url), 'send', server.url, String(silentPort), String(n)]), { stdio: ['ignore', 'pipe', 'inherit'], detached: true });
      children.push(p);
      let out = '';
      p.stdout.on('data', (d) => (out += d));
      p.on('exit', () => resolve(JSON.parse(out.trim().split('\n').pop() || '{"sent":0,"ms":0}')));
    });
    const [sent1, during1] = await Promise.all([wave(first), measure(server, 5000)]);
    const s1 = procStatus(server.proc.pid);
    const [sent2, during2] = await Promise.all([wave(second), measure(server, 10000)]);
    const s2 = procStatus(server.proc.pid);
    clearInterval(sampler);
    const after = await measure(server, 5000);
    const base = { bad: before.bad + after.bad };
    for (const k of ['css', 'first', 'fresh', 'connect']) base[k] = [...before[k], ...after[k]];
    console.log(`flood: ${sent1.sent} commando registrations to a silent host in ${(sent1.ms / 1000).toFixed(1)} s, then ${sent2.sent} more in ${(sent2.ms / 1000).toFixed(1)} s; each client left at once`);
    console.log(`  machine: ${NCPU} cores, load average ${load0.toFixed(1)} at the start, ${os.loadavg()[0].toFixed(1)} at the end; cores: server ${SERVER_CPUS || 'any'}, flood ${CLIENT_CPUS || 'any'}, timed client ${PROBE_CPUS || 'any'}`);
    const ratio = (a, b, f = 0.99) => (quantile(b, f) / Math.max(quantile(a, f), 1e-9)).toFixed(2);
    for (const [k, label] of [['css', 'static style sheet'], ['first', 'first stage (keep-alive)'], ['fresh', 'first stage (new connection)'], ['connect', '  of which connect(2)']]) {
      console.log(`  ${label}: without ${fmt(base[k])}; during the first wave ${fmt(during1[k])}; during the second ${fmt(during2[k])}; p50 ratio ${ratio(base[k], during1[k], 0.5)} / ${ratio(base[k], during2[k], 0.5)}, p99 ratio ${ratio(base[k], during1[k])} / ${ratio(base[k], during2[k])} (without the flood, after / before, the noise: ${ratio(before[k], after[k])})`);
    }
    console.log(`  failed answers to the other client: ${base.bad + during1.bad + during2.bad}`);
    console.log(`  server: ${idle.fds} descriptors / ${idle.threads} threads idle; ${s1.fds} / ${s1.threads} after the first wave, ${s2.fds} / ${s2.threads} after the second; peak ${peak.fds} descriptors, ${peak.threads} threads, ${(peak.rssKb / 1024).toFixed(0)} MB`);
    console.log(`  "accept failed" log lines: ${server.log.acceptFailed} (of ${server.log.lines} lines)`);
    // The usual (median) latency within 1.5 x; the tail within 1.5 x or
    // 1 ms more, the noise of a loopback machine's tail.
    const within = (a, b) => quantile(b, 0.5) <= 1.5 * quantile(a, 0.5) &&
      quantile(b, 0.99) <= Math.max(1.5 * quantile(a, 0.99), quantile(a, 0.99) + 1);
    const ok = ['css', 'first', 'fresh'].every((k) => within(base[k], during1[k]) && within(base[k], during2[k])) &&
      base.bad + during1.bad + during2.bad === 0 && server.log.acceptFailed === 0;
    console.log(ok ? '  PASS' : '  FAIL');
    return ok;
  } finally {
    await endAll(children, agent, [dir]);
  }
}

const args = process.argv.slice(2);
let ok = false;
if (args[0] === 'send') {
  await send(args[1], Number(args[2]), Number(args[3]));
  ok = true;
} else if (args[0] === 'silent') {
  silentHost();
  await new Promise(() => {});
} else {
  ok = await bench(Number(args[0] || 4500), Number(args[1] || 10100));
}
process.exit(ok ? 0 : 1);
