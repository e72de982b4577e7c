// Fair shares against one stranger with many accounts, from outside.
//   node bench/shares.mjs callbacks ACCOUNTS PER_ACCOUNT HOSTS
//     ACCOUNTS accounts, each registered on one of HOSTS silent backend
//     machines (127.1.0.1 … 127.1.0.HOSTS, one port), send PER_ACCOUNT pay
//     callbacks each at once from many client addresses (127.2.0.x), and
//     hang until their backend calls time out; meanwhile another user's
//     callbacks (fresh connection each), first stage and new connections are
//     timed against the same run before the attack.
//   node bench/shares.mjs idle
//     one client address (127.3.0.1) opens idle connections up to the
//     server's descriptor limit (FD_LIMIT, default 4096); another address
//     must get every answer within 1 s.
// Prints threads, resident memory and descriptors of the server, and PASS
// or FAIL. HARROWGAP_BIN picks the binary (default build/harrowgap).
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
const [what = 'callbacks', ...args] = process.argv.slice(2);
const children = [];
const dirs = [];
const agent = new http.Agent({ keepAlive: true, maxSockets: 50 });
const request = (url, opts = {}) => sendRequest(url, { via: agent, ...opts });
const startNode = (script, argv = []) => startBenchNode(script, argv, children);

async function startServer(fdLimit) {
  const dir = mkdtempSync(path.join(os.tmpdir(), 'hg-bench-'));
  dirs.push(dir);
  const port = await freePort();
  const env = serverEnv(port, dir);
  const cmd = `ulimit -n ${fdLimit} 2>/dev/null; ulimit -Hn ${fdLimit} 2>/dev/null; exec "$0"`;
  const cpus = process.env.SERVER_CPUS;
  const argv = cpus ? ['taskset', '-c', cpus, 'sh', '-c', cmd, BIN] : ['sh', '-c', cmd, BIN];
  const p = spawn(argv[0], argv.slice(1), { env, cwd: dir, stdio: ['ignore', 'ignore', 'pipe'] });
  p.stderr.on('data', (d) => { if (process.env.HG_BENCH_LOG) process.stderr.write(d); });
  children.push(p);
  await waitForPort(port);
  return { proc: p, url: `http://127.0.0.1:${port}` };
}

function sampler(pid) {
  const peak = { threads: 0, rssKb: 0, fds: 0 };
  const t = setInterval(() => {
    try {
      const st = procStatus(pid);
      for (const k of Object.keys(peak)) peak[k] = Math.max(peak[k], st[k]);
    } catch {}
  }, 100);
  return { peak, stop: () => clearInterval(t) };
}

async function register(server, name, host) {
  const form = new URLSearchParams({ name, domain: 'localhost', kind: 'lnd', host, key: 'AAAA' });
  const r = await request(`${server.url}/api/easy/`, { method: 'POST', body: form.toString(), headers: { 'Content-Type': 'application/x-www-form-urlencoded' } });
  if (r.status < 200 || r.status > 299) throw new Error(`registration of ${name} failed: ${r.status} ${r.body}`);
}

async function pool(n, limit, fn) {
  let next = 0;
  await Promise.all(Array.from({ length: Math.min(limit, n) }, async () => { while (next < n) await fn(next++); }));
}

const quantile = (xs, f) => { const s = [...xs].sort((a, b) => a - b); return s.length ? s[Math.min(s.length - 1, Math.floor(s.length * f))] : 0; };
const fmt = (xs) => `p50 ${quantile(xs, 0.5).toFixed(2)} ms, p99 ${quantile(xs, 0.99).toFixed(2)} ms (n=${xs.length})`;
const within = (a, b) => quantile(b, 0.99) <= Math.max(1.5 * quantile(a, 0.99), quantile(a, 0.99) + 1);

// The other user: PROBES loops (default 4) side by side, each every 100 ms
// a callback on a fresh connection, then the first stage on the keep-alive
// connection. Several loops give the p99 enough samples not to be the
// single slowest one.
const PROBES = Number(process.env.PROBES || 4);
async function measure(server, ms) {
  const cb = [], first = [];
  let tried = 0, answered = 0;
  const t0 = performance.now();
  const loop = async () => {
    while (performance.now() - t0 < ms) {
      const started = performance.now();
      tried++;
      const a = await sendRequest(`${server.url}/.well-known/lnurlp/fast?amount=21000`, { headers: { Host: 'localhost' }, via: false, timeout: 20000 });
      if (a.status === 200 && a.body.includes('"pr"')) answered++;
      cb.push(a.ms);
      const b = await request(`${server.url}/.well-known/lnurlp/fast`, { headers: { Host: 'localhost' } });
      first.push(b.ms);
      await new Promise((r) => setTimeout(r, Math.max(0, 100 - (performance.now() - started))));
    }
  };
  await Promise.all(Array.from({ length: PROBES }, (_, i) => new Promise((r) => setTimeout(r, (100 * i) / PROBES)).then(loop)));
  return { cb, first, tried, answered };
}

async function callbacks(accounts, perAccount, hosts) {
  const addrs = Array.from({ length: hosts }, (_, i) => `127.1.${Math.floor((i + 1) / 256)}.${(i + 1) % 256}`);
  const fast = await startNode('watchers-backend.mjs');
  const silent = await startNode('watchers-backend.mjs', addrs);
  const server = await startServer(Number(process.env.FD_LIMIT || 200000));
  await register(server, 'fast', `http://127.0.0.1:${fast.port}`);
  await pool(accounts, 20, (i) => register(server, `s${i}`, `http://${addrs[i % hosts]}:${silent.port}`));
  for (let i = 0; i < 50; i++) await request(`${server.url}/.well-known/lnurlp/fast?amount=21000`, { headers: { Host: 'localhost' } });
  const before = await measure(server, 8000);
  const idle = procStatus(server.proc.pid);
  const s = sampler(server.proc.pid);
  await request(`http://127.0.0.1:${silent.port}/__mode`, { method: 'POST', body: '{"hangInvoices":true}' });
  const total = accounts * perAccount;
  const flood = spawn(process.execPath, [fileURLToPath(import.meta.url), 'flood', server.url, String(accounts), String(perAccount)], { stdio: ['ignore', 'pipe', 'inherit'] });
  children.push(flood);
  let out = '';
  flood.stdout.on('data', (d) => (out += d));
  const done = new Promise((r) => flood.on('exit', r));
  await new Promise((r) => setTimeout(r, 1500));
  const during = await measure(server, 7000);
  const mid = procStatus(server.proc.pid);
  await done;
  s.stop();
  const { answers } = JSON.parse(out.split('\n').find((l) => l.startsWith('{"answers"')) || '{"answers":[]}');
  console.log(`callbacks: ${accounts} accounts x ${perAccount} on ${hosts} silent hosts (${total} callbacks)`);
  console.log(`  other user's callbacks: ${during.answered}/${during.tried} answered; without ${fmt(before.cb)}; with ${fmt(during.cb)}`);
  console.log(`  first stage: without ${fmt(before.first)}; with ${fmt(during.first)}`);
  console.log(`  flood answers: ${JSON.stringify(answers)}`);
  console.log(`  server: threads ${idle.threads} idle, ${s.peak.threads} peak; RSS ${(idle.rssKb / 1024).toFixed(0)} MB idle, ${(s.peak.rssKb / 1024).toFixed(0)} MB peak; descriptors ${idle.fds} idle, ${s.peak.fds} peak (${mid.fds} mid-attack)`);
  const ok = during.answered === during.tried && within(before.cb, during.cb) && within(before.first, during.first) &&
    s.peak.threads <= 64 && s.peak.rssKb <= 1024 * 1024;
  console.log(ok ? '  PASS' : '  FAIL');
  return ok;
}

// The attacker's process: every account's callbacks at once, each on its
// own connection, from client addresses 127.2.0.1 … 127.2.0.64.
async function flood(url, accounts, perAccount) {
  const answers = new Map();
  const all = [];
  let k = 0;
  for (let j = 0; j < perAccount; j++) {
    for (let i = 0; i < accounts; i++) {
      const localAddress = `127.2.0.${(k++ % 64) + 1}`;
      all.push(sendRequest(`${url}/.well-known/lnurlp/s${i}?amount=21000`, { headers: { Host: 'localhost' }, via: false, timeout: 30000, localAddress }).then((r) => {
        let key = 'no answer: ' + r.body.slice(0, 40);
        if (r.status !== 0) { try { key = r.status + ' ' + (JSON.parse(r.body).reason || 'OK'); } catch { key = r.status + ' ' + r.body.slice(0, 40); } }
        answers.set(key, (answers.get(key) || 0) + 1);
      }));
      if (k % 500 === 0) await new Promise((r) => setTimeout(r, 20));
    }
  }
  await Promise.all(all);
  console.log(JSON.stringify({ answers: [...answers] }));
  return true;
}

async function idleConnections() {
  const fdLimit = Number(process.env.FD_LIMIT || 4096);
  const server = await startServer(fdLimit);
  const fast = await startNode('watchers-backend.mjs');
  await register(server, 'fast', `http://127.0.0.1:${fast.port}`);
  const s = sampler(server.proc.pid);
  const { port } = new URL(server.url);
  const held = [];
  let opened = 0;
  // Idle connections from one address, as many as the server's table holds.
  await pool(fdLimit, 200, async () => {
    await new Promise((resolve) => {
      const c = net.connect({ host: '127.0.0.1', port: Number(port), localAddress: '127.3.0.1' }, () => { opened++; resolve(); });
      c.on('error', resolve);
      c.on('close', resolve);
      held.push(c);
    });
  });
  await new Promise((r) => setTimeout(r, 500));
  const mid = procStatus(server.proc.pid);
  const probes = [];
  let failed = 0;
  for (let i = 0; i < 50; i++) {
    const r = await sendRequest(`${server.url}/.well-known/lnurlp/fast`, { headers: { Host: 'localhost' }, via: false, timeout: 5000 });
    if (r.status !== 200) failed++;
    probes.push(r.ms);
  }
  const stillOpen = held.filter((c) => !c.destroyed && c.readyState === 'open').length;
  s.stop();
  for (const c of held) c.destroy();
  console.log(`idle: one address opened ${opened} connections (descriptor limit ${fdLimit}); ${stillOpen} still open`);
  console.log(`  another address: ${50 - failed}/50 answered, slowest ${Math.max(...probes).toFixed(1)} ms, ${fmt(probes)}`);
  console.log(`  server: threads ${s.peak.threads} peak; RSS ${(s.peak.rssKb / 1024).toFixed(0)} MB peak; descriptors ${mid.fds} while held`);
  const ok = failed === 0 && Math.max(...probes) < 1000;
  console.log(ok ? '  PASS' : '  FAIL');
  return ok;
}

let ok = false;
try {
  if (what === 'flood') ok = await flood(args[0], Number(args[1]), Number(args[2]));
  else if (what === 'idle') ok = await idleConnections();
  else ok = await callbacks(Number(args[0] || 40), Number(args[1] || 500), Number(args[2] || 40));
} finally {
  await endAll(children, agent, dirs);
}
process.exit(ok ? 0 : 1);
