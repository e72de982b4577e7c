// Drives the harrowgap binary for the watcher and isolation benchmarks.
//   node watchers-driver.mjs watchers [N]   N concurrent watches on a backend that answers at
//                                           once, 200 more on a backend whose status queries hang
//   node watchers-driver.mjs isolation [N]  N callbacks hanging on one user's backend, then
//                                           callbacks to another user's responsive backend
// Starts every process itself on loopback ports and ends them by pid.
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const BIN = process.env.HARROWGAP_BIN || path.resolve(here, '../build/harrowgap');
const [what = 'watchers', nArg] = process.argv.slice(2);
const children = [];
const agent = new http.Agent({ keepAlive: true, maxSockets: 200 });

function startNode(script) {
  return new Promise((resolve, reject) => {
    const p = spawn(process.execPath, [path.join(here, script)], { stdio: ['ignore', 'pipe', 'inherit'] });
    children.push(p);
    let buf = '';
    p.stdout.on('data', (d) => {
      buf += d;
      const i = buf.indexOf('\n');
      if (i >= 0) resolve({ proc: p, port: JSON.parse(buf.slice(0, i)).port });
    });
    p.on('exit', () => reject(new Error(script + ' exited')));
  });
}

function freePort() {
  return new Promise((resolve) => {
    const s = net.createServer();
    s.listen(0, '127.0.0.1', () => { const { port } = s.address(); s.close(() => resolve(port)); });
  });
}

function request(url, { method = 'GET', body, headers = {}, timeout = 60000, via = agent } = {}) {
  return new Promise((resolve) => {
    const t0 = performance.now();
    const req = http.request(url, { method, headers, agent: via, timeout }, (res) => {
      let data = '';
      res.on('data', (d) => (data += d));
      res.on('end', () => resolve({ status: res.statusCode, body: data, ms: performance.now() - t0 }));
    });
    req.on('timeout', () => req.destroy(new Error('timeout')));
    req.on('error', (e) => resolve({ status: 0, body: String(e), ms: performance.now() - t0 }));
    if (body) req.write(body);
    req.end();
  });
}

async function startServer() {
  const dir = mkdtempSync(path.join(os.tmpdir(), 'hg-bench-'));
  const port = await freePort();
  const env = {
    PATH: process.env.PATH, HOST: '127.0.0.1', PORT: String(port), DOMAIN: 'localhost', SECRET: 'bench',
    SITE_OWNER_NAME: 'o', SITE_OWNER_URL: 'https://o', SITE_NAME: 'bench', DB_DIR: dir, RELAYS: 'ws://127.0.0.1:1',
  };
  const p = spawn(BIN, [], { env, cwd: dir, stdio: ['ignore', 'ignore', 'pipe'] });
  p.stderr.on('data', (d) => { if (process.env.HG_BENCH_LOG) process.stderr.write(d); });
  children.push(p);
  for (let i = 0; i < 400; i++) {
    const ok = await new Promise((r) => { const s = net.connect(port, '127.0.0.1'); s.on('connect', () => { s.destroy(); r(true); }); s.on('error', () => r(false)); });
    if (ok) break;
    await new Promise((r) => setTimeout(r, 50));
  }
  return { proc: p, url: `http://127.0.0.1:${port}`, dir };
}

function procStatus(pid) {
  const t = readFileSync(`/proc/${pid}/status`, 'utf8');
  const num = (k) => Number(new RegExp(`^${k}:\\s+(\\d+)`, 'm').exec(t)?.[1] ?? 0);
  return { threads: num('Threads'), rssKb: num('VmRSS') };
}

async function register(server, name, backendPort) {
  const form = new URLSearchParams({ name, domain: 'localhost', kind: 'lnd', host: `http://127.0.0.1:${backendPort}`, key: 'AAAA' });
  const r = await request(`${server.url}/api/easy/`, { method: 'POST', body: form.toString(), headers: { 'Content-Type': 'application/x-www-form-urlencoded' } });
  if (r.status < 200 || r.status > 299) throw new Error(`registration of ${name} failed: ${r.status} ${r.body}`);
}

// own: a connection of its own (callbacks that hang must not queue behind the shared agent).
const callback = (server, name, own = false) =>
  request(`${server.url}/.well-known/lnurlp/${name}?amount=21000`, { headers: { Host: 'localhost' }, via: own ? false : agent });

async function pool(n, limit, fn) {
  let next = 0;
  await Promise.all(Array.from({ length: Math.min(limit, n) }, async () => { while (next < n) await fn(next++); }));
}

const median = (xs) => { const s = [...xs].sort((a, b) => a - b); return s.length ? s[Math.floor(s.length / 2)] : 0; };

async function watchers(n) {
  const fast = await startNode('watchers-backend.mjs');
  const slow = await startNode('watchers-backend.mjs');
  const server = await startServer();
  await register(server, 'fast', fast.port);
  await register(server, 'slow', slow.port);
  await request(`http://127.0.0.1:${slow.port}/__mode`, { method: 'POST', body: '{"hangStatus":true}' });
  const base = procStatus(server.proc.pid);
  let peak = { threads: 0, rssKb: 0 };
  const sampler = setInterval(() => {
    const s = procStatus(server.proc.pid);
    peak = { threads: Math.max(peak.threads, s.threads), rssKb: Math.max(peak.rssKb, s.rssKb) };
  }, 100);
  const t0 = performance.now();
  await pool(200, 50, () => callback(server, 'slow'));
  await pool(n, 100, () => callback(server, 'fast'));
  const issued = performance.now() - t0;
  await new Promise((r) => setTimeout(r, 11000)); // the watches run out (about 10.1 s each)
  clearInterval(sampler);
  const f = JSON.parse((await request(`http://127.0.0.1:${fast.port}/__stats`)).body);
  const sl = JSON.parse((await request(`http://127.0.0.1:${slow.port}/__stats`)).body);
  console.log(`watchers: ${f.watches} watches on the answering backend (issued in ${(issued / 1000).toFixed(1)} s), ${sl.watches} on the hanging one`);
  console.log(`  poll interval: median ${f.medianMs.toFixed(1)} ms, p90 ${f.p90Ms.toFixed(1)} ms, p99 ${f.p99Ms.toFixed(1)} ms; ${f.queries} queries, at most ${f.maxPolls} per watch`);
  console.log(`  hanging backend: ${sl.queries} queries for ${sl.watches} watches (one outstanding query each)`);
  console.log(`  server threads: ${base.threads} idle, ${peak.threads} peak; resident memory: ${(base.rssKb / 1024).toFixed(0)} MB idle, ${(peak.rssKb / 1024).toFixed(0)} MB peak`);
  const ok = f.medianMs < 120 && peak.rssKb < 200 * 1024 && f.maxPolls <= 101;
  console.log(ok ? '  PASS' : '  FAIL');
  return ok;
}

async function isolation(n) {
  const fast = await startNode('watchers-backend.mjs');
  const slow = await startNode('watchers-backend.mjs');
  const server = await startServer();
  await register(server, 'fast', fast.port);
  await register(server, 'slow', slow.port);
  const sample = async () => { const ms = []; for (let i = 0; i < 50; i++) ms.push((await callback(server, 'fast')).ms); return median(ms); };
  await sample(); // warm up
  const before = await sample();
  await request(`http://127.0.0.1:${slow.port}/__mode`, { method: 'POST', body: '{"hangInvoices":true}' });
  let pending = 0;
  const answers = new Map();
  const hanging = Array.from({ length: n }, () => { pending++; return callback(server, "slow", true).then((r) => { pending--; const k = r.status + " " + r.body.slice(0, 60); answers.set(k, (answers.get(k) || 0) + 1); }); });
  await new Promise((r) => setTimeout(r, 1500)); // every hanging callback has reached its backend
  const during = await sample();
  const stillHanging = pending;
  const st = procStatus(server.proc.pid);
  console.log(`isolation: ${n} callbacks hanging on one user's backend (${stillHanging} still waiting while measured)`);
  console.log(`  responsive user's callback: median ${before.toFixed(1)} ms without them, ${during.toFixed(1)} ms with them`);
  console.log(`  server threads with them: ${st.threads}; resident memory ${(st.rssKb / 1024).toFixed(0)} MB`);
  await Promise.all(hanging);
  if (stillHanging !== n) console.log("  early answers:", JSON.stringify([...answers]));
  const ok = stillHanging === n && during < Math.max(5 * before, before + 20);
  console.log(ok ? '  PASS' : '  FAIL');
  return ok;
}

let ok = false;
try {
  ok = what === 'isolation' ? await isolation(Number(nArg || 1000)) : await watchers(Number(nArg || 2000));
} finally {
  for (const c of children) if (c.exitCode === null) process.kill(c.pid, 'SIGKILL');
  agent.destroy();
}
process.exit(ok ? 0 : 1);
