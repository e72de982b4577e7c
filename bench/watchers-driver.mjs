// Drives the harrowgap binary for the watcher and isolation benchmarks.
//   node watchers-driver.mjs watchers [N]   N concurrent watches on a backend that answers at
//                                           once, 200 more on a backend whose status queries hang
//   node watchers-driver.mjs isolation [N]  N callbacks sent at once to one user's backend that
//                                           never answers, while another user's callbacks and
//                                           first stage are timed (p50/p99 against a run without)
// Starts every process itself on loopback ports and ends them by pid.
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
const [what = 'watchers', nArg] = process.argv.slice(2);
const children = [];
const dirs = [];
const agent = new http.Agent({ keepAlive: true, maxSockets: 200 });

// Requests go through this script's keep-alive agent unless told otherwise.
const request = (url, opts = {}) => sendRequest(url, { via: agent, ...opts });
const startNode = (script, argv = []) => startBenchNode(script, argv, children);

async function startServer() {
  const dir = mkdtempSync(path.join(os.tmpdir(), 'hg-bench-'));
  dirs.push(dir);
  const port = await freePort();
  const env = serverEnv(port, dir);
  const p = spawn(BIN, [], { env, cwd: dir, stdio: ['ignore', 'ignore', 'pipe'] });
  p.stderr.on('data', (d) => { if (process.env.HG_BENCH_LOG) process.stderr.write(d); });
  children.push(p);
  await waitForPort(port);
  return { proc: p, url: `http://127.0.0.1:${port}`, dir };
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

const quantile = (xs, f) => { const s = [...xs].sort((a, b) => a - b); return s.length ? s[Math.min(s.length - 1, Math.floor(s.length * f))] : 0; };

// Alternates the responsive user's callback and first stage, one at a time
// on a keep-alive connection, for ms milliseconds (or count pairs).
// from: only pairs started that many milliseconds after the start are kept.
async function measure(server, { ms = 0, count = 0, from = 0 }) {
  const cb = [], first = [], fresh = [];
  let bad = 0;
  const t0 = performance.now();
  while (count ? cb.length < count : performance.now() - t0 < ms) {
    const at = performance.now() - t0;
    const a = await callback(server, 'fast');
    const b = await request(`${server.url}/.well-known/lnurlp/fast`, { headers: { Host: 'localhost' } });
    if (a.status !== 200 || !a.body.includes('"pr"')) bad++;
    if (b.status !== 200 || !b.body.includes('"callback"')) bad++;
    const c = await request(`${server.url}/.well-known/lnurlp/fast`, { headers: { Host: 'localhost' }, via: false, timeout: 20000 });
    if (c.status !== 200) bad++;
    // Paced: every callback starts a 10 s payment watcher on the responsive
    // backend, and unpaced their polls would load it more than the flood.
    await new Promise((r) => setTimeout(r, 15));
    if (at < from) continue;
    cb.push(a.ms);
    first.push(b.ms);
    fresh.push(c.ms);
  }
  return { cb, first, fresh, bad };
}

const fmt = (xs) => `p50 ${quantile(xs, 0.5).toFixed(2)} ms, p99 ${quantile(xs, 0.99).toFixed(2)} ms (n=${xs.length})`;

async function isolation(n) {
  const fast = await startNode('watchers-backend.mjs');
  const slow = await startNode('watchers-backend.mjs');
  const server = await startServer();
  await register(server, 'fast', fast.port);
  await register(server, 'slow', slow.port);
  await measure(server, { count: 200 }); // warm up
  const before = await measure(server, { ms: 8000 });
  const idle = procStatus(server.proc.pid);
  let peak = { threads: 0, rssKb: 0 };
  const sampler = setInterval(() => {
    try {
      const st = procStatus(server.proc.pid);
      peak = { threads: Math.max(peak.threads, st.threads), rssKb: Math.max(peak.rssKb, st.rssKb) };
    } catch {}
  }, 50);
  await request(`http://127.0.0.1:${slow.port}/__mode`, { method: 'POST', body: '{"hangInvoices":true}' });
  // The flood comes from a process of its own, so that its connections do
  // not slow the client that measures.
  const flood = spawn(process.execPath, [fileURLToPath(import.meta.url), 'flood', server.url, String(n)], { stdio: ['ignore', 'pipe', 'inherit'] });
  children.push(flood);
  let floodOut = '';
  flood.stdout.on('data', (d) => (floodOut += d));
  const floodDone = new Promise((r) => flood.on('exit', r));
  // The burst (its first 2.5 s) and the time the callbacks hang, until just
  // before their backend calls time out (10 s after they were sent).
  const [burst, during] = await Promise.all([measure(server, { ms: 2500 }), measure(server, { ms: 8500, from: 3000 })]);
  const heldAt8s = JSON.parse(floodOut.split('\n').find((l) => l.startsWith('{"pending"')) || '{"pending":-1}').pending;
  await floodDone;
  const { slowest, answers } = JSON.parse(floodOut.split('\n').find((l) => l.startsWith('{"slowest"')) || '{"slowest":0,"answers":[]}');
  clearInterval(sampler);
  const r = (a, b) => (quantile(b, 0.99) / quantile(a, 0.99));
  console.log(`isolation: ${n} callbacks sent at once to one user's backend that never answers`);
  console.log(`  while they hang (3 s to 8.5 s):`);
  console.log(`  other user's callback:    without ${fmt(before.cb)}; with ${fmt(during.cb)}; p99 x${r(before.cb, during.cb).toFixed(2)}`);
  console.log(`  other user's first stage: without ${fmt(before.first)}; with ${fmt(during.first)}; p99 x${r(before.first, during.first).toFixed(2)}`);
  console.log(`  first stage, new connection: without ${fmt(before.fresh)}; with ${fmt(during.fresh)}; p99 x${r(before.fresh, during.fresh).toFixed(2)}`);
  console.log(`  during the burst (first 2.5 s): callback ${fmt(burst.cb)}; first stage ${fmt(burst.first)}; new connection ${fmt(burst.fresh)}`);
  console.log(`  failed answers to the responsive user: ${before.bad + during.bad + burst.bad}`);
  console.log(`  hanging callbacks: ${n - heldAt8s} answered within 8 s, all ${n} answered after ${(slowest / 1000).toFixed(1)} s: ${JSON.stringify(answers)}`);
  console.log(`  server threads ${idle.threads} idle, ${peak.threads} peak; resident memory ${(idle.rssKb / 1024).toFixed(0)} MB idle, ${(peak.rssKb / 1024).toFixed(0)} MB peak`);
  // Within 1.5 x, or within 1 ms where the figures are too small for a ratio to mean much.
  const within = (a, b) => quantile(b, 0.99) <= Math.max(1.5 * quantile(a, 0.99), quantile(a, 0.99) + 1);
  const ok = within(before.cb, during.cb) && within(before.first, during.first) && within(before.fresh, during.fresh) && before.bad + during.bad + burst.bad === 0 &&
    answers.length > 0 && answers.every(([k]) => !k.startsWith('no answer')) && peak.rssKb < 1024 * 1024;
  console.log(ok ? '  PASS' : '  FAIL');
  return ok;
}

// The flood of the isolation benchmark: n callbacks for "slow", each on a
// connection of its own, in waves of 500 every 50 ms. Prints how many are
// still waiting 8 s after the start, then the answers.
async function flood(url, n) {
  const server = { url };
  let pending = 0, slowest = 0;
  const answers = new Map();
  const t0 = performance.now();
  const all = [];
  setTimeout(() => console.log(JSON.stringify({ pending })), 8000);
  for (let i = 0; i < n; i++) {
    pending++;
    all.push(callback(server, 'slow', true).then((r) => {
      pending--;
      slowest = Math.max(slowest, performance.now() - t0);
      let k = 'no answer: ' + r.body.slice(0, 40);
      if (r.status !== 0) { try { k = r.status + ' ' + JSON.parse(r.body).reason; } catch { k = r.status + ' ' + r.body.slice(0, 40); } }
      answers.set(k, (answers.get(k) || 0) + 1);
    }));
    if (i % 500 === 499) await new Promise((r) => setTimeout(r, 50));
  }
  await Promise.all(all);
  await new Promise((r) => setTimeout(r, Math.max(0, 8100 - (performance.now() - t0))));
  console.log(JSON.stringify({ slowest, answers: [...answers] }));
  return true;
}

let ok = false;
try {
  if (what === 'flood') ok = await flood(nArg, Number(process.argv[4]));
  else ok = what === 'isolation' ? await isolation(Number(nArg || 12000)) : await watchers(Number(nArg || 2000));
} finally {
  await endAll(children, agent, dirs);
}
process.exit(ok ? 0 : 1);
