// What an operator sees: health answers, the metrics listener (parsed with a
// Prometheus text-format parser), a graceful stop, and payment watches that
// survive a restart.
import test from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import net from 'node:net';
import { createRequire } from 'node:module';
import { rmSync } from 'node:fs';
import { startServer, startFakeBackends, startRelay, freePort, postForm, eventually, tempDir } from './lib.mjs';

const require = createRequire(import.meta.url);
const parsePrometheus = require('parse-prometheus-text-format');

const exited = (proc) => new Promise((r) => proc.exitCode !== null ? r(proc.exitCode) : proc.on('exit', (code, sig) => r(code ?? sig)));

// A backend that answers only once release() is called (never, unless it
// is); arrived resolves when the first request reaches it.
async function slowBackend(t) {
  let reached, release;
  const arrived = new Promise((r) => (reached = r));
  const released = new Promise((r) => (release = r));
  const s = http.createServer((req, res) => {
    req.resume();
    reached();
    released.then(() => {
      res.setHeader('Content-Type', 'application/json');
      res.end('{"payment_request":"lnbc1slow"}');
    });
  });
  await new Promise((r) => s.listen(0, '127.0.0.1', r));
  t.after(() => { s.closeAllConnections(); s.close(); });
  return { url: `http://127.0.0.1:${s.address().port}`, arrived, release };
}

// Resolves once the port refuses connections.
async function refused(port) {
  for (;;) {
    const ok = await new Promise((r) => {
      const c = net.connect(port, '127.0.0.1');
      c.on('connect', () => { c.destroy(); r(true); });
      c.on('error', () => r(false));
    });
    if (!ok) return;
    await new Promise((r) => setTimeout(r, 20));
  }
}

test('health answers', async (t) => {
  const srv = await startServer();
  t.after(() => srv.stop());
  for (const path of ['/healthz', '/readyz']) {
    const r = await fetch(srv.url + path);
    assert.equal(r.status, 200);
    assert.equal(await r.text(), 'ok\n');
  }
  assert.equal((await fetch(srv.url + '/metrics')).status, 404, 'no metrics on the public port');
});

test('metrics parse and move with requests', async (t) => {
  const fakes = await startFakeBackends();
  t.after(() => fakes.stop());
  const metricsPort = await freePort();
  const srv = await startServer({ METRICS_ADDR: `127.0.0.1:${metricsPort}` });
  t.after(() => srv.stop());
  const scrape = async () => {
    const r = await fetch(`http://127.0.0.1:${metricsPort}/metrics`);
    assert.equal(r.status, 200);
    assert.match(r.headers.get('content-type'), /^text\/plain; version=0\.0\.4/);
    const text = await r.text();
    const families = parsePrometheus(text);  // throws on a line that is not in the format
    // The parser keeps no labels of histogram series: their counts are read from the text.
    const histogramCount = (name, label) => Number(text.match(new RegExp(`^${name}_count\\{${label}\\} (\\S+)$`, 'm'))?.[1]);
    const get = (name, labels = {}) => {
      const f = families.find((x) => x.name === name);
      if (!f) return undefined;
      const m = f.metrics.find((x) => Object.entries(labels).every(([k, v]) => x.labels?.[k] === v));
      return m === undefined ? 0 : Number(m.value ?? m.count);
    };
    return Object.assign(get, { histogramCount });
  };

  const before = await scrape();
  assert.ok(before('process_resident_memory_bytes') > 0);
  assert.ok(before('process_threads') >= 1);
  assert.equal(before('harrowgap_watches_active'), 0);
  assert.equal(before('harrowgap_log_lines_dropped_total'), 0);  // stderr is read as it comes

  let r = await postForm(srv.url + '/api/easy/', { name: 'alice', domain: 'localhost', kind: 'lnd', host: fakes.base('lnd'), key: 'ab' });
  assert.equal(r.status, 201);
  r = await postForm(srv.url + '/api/easy/', { name: 'bob', domain: 'localhost', kind: 'lnbits', host: 'http://127.0.0.1:1', key: 'k' });
  assert.equal(r.status, 500);
  for (let i = 0; i < 3; i++) assert.equal((await fetch(srv.url + '/.well-known/lnurlp/alice')).status, 200);
  assert.equal((await fetch(srv.url + '/.well-known/lnurlp/alice?amount=5000')).status, 200);
  assert.equal((await fetch(srv.url + '/api/v1/users/alice@localhost', { headers: { 'X-Pin': 'no' } })).status, 401);

  // The callback's watch starts once its answer is written, so a scrape may
  // come just before it: wait for it (every counter is set before an answer).
  let after = await scrape();
  for (let i = 0; i < 200 && after('harrowgap_watches_active') !== 1; i++) {
    await new Promise((res) => setTimeout(res, 50));
    after = await scrape();
  }
  const lnurlp = { route: '/.well-known/lnurlp/{user}', code: '200' };
  assert.equal(after('harrowgap_http_requests_total', lnurlp) - before('harrowgap_http_requests_total', lnurlp), 4);
  assert.equal(after('harrowgap_http_requests_total', { route: '/api/easy/', code: '201' }), 1);
  assert.equal(after('harrowgap_http_requests_total', { route: '/api/easy/', code: '500' }), 1);
  assert.equal(after('harrowgap_http_requests_total', { route: '/api/v1', code: '401' }), 1);
  assert.equal(after('harrowgap_invoices_total', { kind: 'lnd', result: 'made' }), 2);
  assert.equal(after('harrowgap_invoices_total', { kind: 'lnbits', result: 'failed' }), 1);
  assert.equal(after('harrowgap_pay_callback_duration_seconds'), 1);
  assert.equal(after('harrowgap_watches_active'), 1);
  assert.equal(after.histogramCount('harrowgap_store_operation_duration_seconds', 'op="batch"'), 1);  // the one save
});

test('SIGTERM lets a request in flight finish, then exits 0', async (t) => {
  const backend = await slowBackend(t);
  const srv = await startServer();
  t.after(() => srv.stop());
  const pending = postForm(srv.url + '/api/easy/', { name: 'carol', domain: 'localhost', kind: 'lnd', host: backend.url, key: 'ab' });
  await backend.arrived;  // the save waits on the backend now
  srv.proc.kill('SIGTERM');
  await refused(srv.port);  // the signal was taken: the listener is closed, the save still waits
  backend.release();
  const r = await pending;
  assert.equal(r.status, 201);
  assert.equal(await exited(srv.proc), 0);
  assert.match(srv.out.stderr, /shutting down/);
  await assert.rejects(fetch(srv.url + '/healthz'));
});

test('a second signal ends the process at once', async (t) => {
  const backend = await slowBackend(t);
  const srv = await startServer();
  t.after(() => srv.stop());
  const pending = postForm(srv.url + '/api/easy/', { name: 'dan', domain: 'localhost', kind: 'lnd', host: backend.url, key: 'ab' }).catch((e) => e);
  await backend.arrived;
  srv.proc.kill('SIGTERM');
  await refused(srv.port);  // the first signal stopped the listener; the save still waits
  srv.proc.kill('SIGTERM');
  assert.equal(await exited(srv.proc), 128 + 15);
  await pending;
});

test('a zap watch survives SIGKILL; one whose time ran out meanwhile ends without a receipt', async (t) => {
  const { generateSecretKey, getPublicKey, finalizeEvent, verifyEvent, nip19, nip57 } = await import('nostr-tools');
  const bolt11 = require('bolt11');
  const relay = await startRelay();
  t.after(() => relay.stop());
  const fakes = await startFakeBackends();
  t.after(() => fakes.stop());
  const dir = tempDir('hg-durable-');
  // Hooks run in the order they were added: the servers stop first, then
  // their store goes.
  const servers = [];
  t.after(async () => {
    for (const srv of servers) await srv.stop();
    rmSync(dir, { recursive: true, force: true });
  });
  const serverSk = generateSecretKey();
  const env = { NOSTR_PRIVATE_KEY: nip19.nsecEncode(serverSk), RELAYS: relay.url, DB_DIR: dir };
  const aliceSk = generateSecretKey();
  const alicePk = getPublicKey(aliceSk);
  const hashOf = (pr) => bolt11.decode(pr).tags.find((x) => x.tagName === 'payment_hash').data;
  const zapInvoice = async (srv) => {
    const zr = finalizeEvent(nip57.makeZapRequest({ pubkey: alicePk, amount: 21000, relays: [relay.url], comment: '' }), generateSecretKey());
    const out = JSON.parse(await fetch(`${srv.url}/.well-known/lnurlp/alice?amount=21000&nostr=${encodeURIComponent(JSON.stringify(zr))}`).then((r) => r.text()));
    assert.equal(out.status, 'OK');
    return out.pr;
  };
  const kill = async (srv) => { srv.proc.kill('SIGKILL'); await exited(srv.proc); };

  const first = await startServer(env);
  servers.push(first);
  const r = await postForm(first.url + '/api/easy/', { name: 'alice', domain: 'localhost', kind: 'lnd', host: fakes.base('lnd'), key: 'ab', npub: nip19.npubEncode(alicePk) });
  assert.equal(r.status, 201);
  const pr = await zapInvoice(first);
  await kill(first);

  const second = await startServer(env);
  servers.push(second);
  await fakes.settle('lnd', hashOf(pr));
  assert.ok(await eventually(() => /ZAPPED/.test(second.out.stderr), 15000), 'the resumed watch publishes\n' + second.out.stderr.slice(-2000));
  const receipts = relay.events().filter((e) => e.kind === 9735);
  assert.equal(receipts.length, 1);
  assert.ok(verifyEvent(receipts[0]));
  assert.equal(receipts[0].tags.find((x) => x[0] === 'bolt11')[1], pr);
  assert.equal(nip57.validateZapRequest(receipts[0].tags.find((x) => x[0] === 'description')[1]), null);

  // A second invoice whose watch runs out while no server runs: made by a
  // server whose watches poll 5 times 80 ms apart (a deadline 400 ms on).
  await kill(second);
  const quick = await startServer({ ...env, WATCH_POLL_MS: '80', WATCH_POLLS: '4' });
  servers.push(quick);
  const late = await zapInvoice(quick);
  const answered = Date.now();  // the deadline was set before the answer came
  await kill(quick);
  await new Promise((res) => setTimeout(res, Math.max(0, answered + 400 - Date.now()) + 10));
  const third = await startServer(env);
  servers.push(third);
  assert.ok(await eventually(() => third.out.stderr.includes(`Timed out "NIP57 wait for payment"=${hashOf(late)}`), 10000),
    third.out.stderr.slice(-2000));
  assert.ok(!third.out.stderr.includes('ZAPPED'));
  assert.equal(relay.events().filter((e) => e.kind === 9735).length, 1);
});

// LOG_FORMAT=json: every line is one JSON object with time, level, message
// and the fields; LOG_LEVEL leaves out what is below it; LOG_TIME puts the
// time first on console lines.
test('the log settings: JSON lines, a lowest level, time stamps', async (t) => {
  const { spawn } = await import('node:child_process');
  const { BIN, baseEnv } = await import('./lib.mjs');
  const run = async (extra) => {
    const dir = tempDir();
    t.after(() => rmSync(dir, { recursive: true, force: true }));
    const port = await freePort();
    const proc = spawn(BIN, [], { env: baseEnv(port, dir, extra), cwd: dir, stdio: ['ignore', 'pipe', 'pipe'] });
    let stderr = '';
    proc.stderr.on('data', (d) => (stderr += d));
    const closed = new Promise((r) => proc.on('close', r));
    const up = await eventually(() => fetch(`http://127.0.0.1:${port}/healthz`).then((r) => r.ok, () => false), 20000);
    assert.ok(up, stderr);
    await fetch(`http://127.0.0.1:${port}/.well-known/lnurlp/nobody`);  // an error line
    proc.kill('SIGTERM');
    await closed;
    return stderr.split('\n').filter(Boolean);
  };

  const json = await run({ LOG_FORMAT: 'json' });
  const objects = json.map((l) => JSON.parse(l));
  for (const o of objects) {
    assert.deepEqual(Object.keys(o).slice(0, 3), ['time', 'level', 'message']);
    assert.match(o.time, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
  }
  const listening = objects.find((o) => o.message === 'listening');
  assert.equal(listening.level, 'debug');
  assert.match(listening.addr, /^127\.0\.0\.1:\d+$/);
  assert.ok(objects.some((o) => o.level === 'info' && o.message === 'shutting down' && o['unanswered requests'] === 0));

  const errorsOnly = await run({ LOG_LEVEL: 'error' });
  assert.ok(errorsOnly.length > 0);
  for (const l of errorsOnly) assert.match(l, /^ERR /);

  const timed = await run({ LOG_TIME: 'true', LOG_LEVEL: 'info' });
  assert.ok(timed.length > 0);
  for (const l of timed) assert.match(l, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z (INF|ERR) /);
});
