// Several server instances on one PostgreSQL store (STORE_URL): a real
// PostgreSQL server started here, two instances of the built binary, the
// fake LND; the copy tool between RocksDB and PostgreSQL; start-up refusals.
import test from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createRequire } from 'node:module';
import fs from 'node:fs';
import path from 'node:path';
import { BIN, eventually, freePort, postForm, runToExit, baseEnv, startFakeBackends, startServer, tempDir } from './lib.mjs';
import { PG_PASSWORD, startPostgres } from './pg.mjs';

const require = createRequire(import.meta.url);
const bolt11 = require('bolt11');

const pg = await startPostgres();
test.after(() => pg.destroy());

const noPassword = (text) => {
  assert.ok(!text.includes(PG_PASSWORD), text);
  assert.ok(!text.includes(encodeURIComponent(PG_PASSWORD)), text);
};

const easy = (srv, fields) => postForm(srv.url + '/api/easy/', { domain: 'localhost', ...fields });
const list = (srv) => fetch(srv.url + '/api/listUsers/').then((r) => r.text());
// A refusal's plain-text body, without the line feed that may follow it.
const refusal = async (r) => (await r.text()).replace(/\n$/, '');

// Runs `harrowgap copy-store from to`; resolves {code, stderr}.
function copyStore(from, to) {
  return new Promise((resolve) => {
    const p = spawn(BIN, ['copy-store', from, to], { stdio: ['ignore', 'pipe', 'pipe'] });
    let stderr = '';
    p.stderr.on('data', (d) => (stderr += d));
    p.on('exit', (code) => resolve({ code, stderr }));
  });
}

// The fake backends and two instances on a fresh database, ended with test t.
async function twoInstances(t, env = {}) {
  const fakes = await startFakeBackends();
  t.after(() => fakes.stop());
  const url = pg.url(pg.createDatabase());
  const a = await startServer({ STORE_URL: url, ...env });
  t.after(() => a.stop());
  const b = await startServer({ STORE_URL: url, ...env });
  t.after(() => b.stop());
  return { fakes, a, b, lnd: { kind: 'lnd', host: fakes.base('lnd'), key: 'deadbeef' } };
}

test('two instances on one database serve, race and recover together', async (t) => {
  const { fakes, a, b, lnd } = await twoInstances(t);

  // Register on one, pay on the other.
  let r = await easy(a, { name: 'alice', ...lnd });
  assert.equal(r.status, 201, await r.clone().text());
  const { pin } = await r.json();
  const first = await fetch(`${b.url}/.well-known/lnurlp/alice`).then((x) => x.json());
  assert.equal(first.callback, 'https://localhost/.well-known/lnurlp/alice');
  const cb = await fetch(`${b.url}/.well-known/lnurlp/alice?amount=5000`).then((x) => x.json());
  assert.equal(cb.status, 'OK');
  assert.equal(Number(bolt11.decode(cb.pr).millisatoshis), 5000);
  assert.equal(await list(a), 'alice@localhost\n');
  assert.equal(await list(b), 'alice@localhost\n');

  // A move on the other instance is seen by the first at once.
  r = await easy(b, { name: 'alice2', currentname: 'alice', pin, ...lnd });
  assert.equal(r.status, 201, await r.clone().text());
  assert.equal(await list(a), 'alice2@localhost\n');

  // Both instances claim one free name at the same moment: the fake LND
  // answers neither test invoice until both saves wait for one, so both
  // found the name free before either wrote.
  await fakes.mode('lnd', { holdUntil: 2 });
  const [ra, rb] = await Promise.all([easy(a, { name: 'race', ...lnd }), easy(b, { name: 'race', ...lnd })]);
  const outcomes = [[ra.status, await refusal(ra)], [rb.status, await refusal(rb)]];
  const won = outcomes.filter(([s]) => s === 201);
  const lost = outcomes.filter(([s]) => s !== 201);
  assert.equal(won.length, 1, JSON.stringify(outcomes));
  assert.deepEqual(lost, [[500, 'name already exists! must provide pin']]);
  assert.equal(await list(b), 'alice2@localhost\nrace@localhost\n');

  // The database goes away: requests fail cleanly, the instances stay up.
  pg.stop();
  const down = await fetch(`${a.url}/.well-known/lnurlp/alice2`);
  assert.deepEqual(await down.json(), { status: 'ERROR', reason: 'failed to get name alice2@localhost' });
  const listing = await fetch(`${a.url}/api/listUsers/`);
  assert.equal(listing.status, 500);  // not an empty listing
  assert.equal(await listing.text(), 'Internal Server Error');
  r = await easy(b, { name: 'carol', ...lnd });
  assert.equal(r.status, 500);
  assert.match(await refusal(r), /^postgres: /);
  assert.equal(a.proc.exitCode, null);
  assert.equal(b.proc.exitCode, null);
  noPassword(a.out.stderr + b.out.stderr);

  // It comes back: both instances serve again without a restart.
  pg.start();
  const again = await fetch(`${a.url}/.well-known/lnurlp/alice2?amount=2000`).then((x) => x.json());
  assert.equal(again.status, 'OK');
  r = await easy(b, { name: 'carol', ...lnd });
  assert.equal(r.status, 201, await r.clone().text());
  assert.equal(await list(a), 'alice2@localhost\ncarol@localhost\nrace@localhost\n');
  noPassword(a.out.stderr + b.out.stderr);
  // What libpq itself says (the server ending connections as it stops)
  // comes through the logger: every line is one of its lines.
  for (const line of (a.out.stderr + b.out.stderr).split('\n').filter(Boolean)) assert.match(line, /^(DBG|INF|ERR|FTL) /);
});

test('a save that waited on a slow backend never overwrites a name deleted and taken afresh on another instance', async (t) => {
  const { fakes, a, b, lnd } = await twoInstances(t);
  const user = (srv) => `${srv.url}/api/v1/users/alice@localhost`;

  let r = await easy(a, { name: 'alice', ...lnd });
  assert.equal(r.status, 201, await r.clone().text());
  const { pin } = await r.json();

  // A: alice's holder updates her on instance a; her backend holds the test
  // invoice until a second call arrives.
  await fakes.reset('lnd');
  await fakes.mode('lnd', { holdUntil: 2 });
  const slow = fetch(user(a), { method: 'PUT', headers: { 'X-Pin': pin }, body: JSON.stringify(lnd) });
  assert.ok(await eventually(async () => (await fakes.requests('lnd')).length === 1), 'the update waits on the backend');

  // B deletes alice on instance b; C registers the name afresh there, a
  // forward that asks no backend, and gets a PIN of its own.
  r = await fetch(user(b), { method: 'DELETE', headers: { 'X-Pin': pin } });
  assert.equal(r.status, 200, await r.clone().text());
  r = await easy(b, { name: 'alice', kind: 'forward', host: 'https://c.example/lnurlp/c' });
  assert.equal(r.status, 201, await r.clone().text());
  const fresh = (await r.json()).pin;
  assert.notEqual(fresh, pin);

  // The backend answers A now: A's write is refused, nothing of it written.
  const release = await fetch(`${fakes.base('lnd')}/v1/invoices`, {
    method: 'POST', headers: { 'Grpc-Metadata-Macaroon': 'deadbeef' }, body: JSON.stringify({ value_msat: 1000, memo: 'release' }),
  });
  assert.equal(release.status, 200);
  const late = await slow;
  assert.equal(late.status, 500);
  assert.deepEqual(await late.json(), { ok: false, message: 'name already exists! must provide pin', data: null });

  // C's record survives, under C's PIN only, on both instances.
  for (const srv of [a, b]) {
    const got = await fetch(user(srv), { headers: { 'X-Pin': fresh } });
    assert.equal(got.status, 200);
    const { data } = await got.json();
    assert.deepEqual([data.kind, data.host, data.pin], ['forward', 'https://c.example/lnurlp/c', fresh]);
    const old = await fetch(user(srv), { method: 'PUT', headers: { 'X-Pin': pin }, body: JSON.stringify(lnd) });
    assert.equal(old.status, 401);
    const pay = await fetch(`${srv.url}/.well-known/lnurlp/alice`, { redirect: 'manual' });
    assert.equal(pay.headers.get('location'), 'https://c.example/lnurlp/c');
  }
  assert.equal(await list(a), 'alice@localhost\n');
});

test('a change on one instance is answered by the other, also while its notices are cut', async (t) => {
  const { a, b, lnd } = await twoInstances(t, { NIP05: 'true' });
  const key = (i) => String(i).repeat(64);
  // b's answer for bob names key i.
  const answers = async (i) => {
    const r = await fetch(`${b.url}/.well-known/nostr.json?name=bob`);
    return r.status === 200 && (await r.json()).names.bob === key(i);
  };

  let r = await easy(a, { name: 'bob', npub: key(1), ...lnd });
  assert.equal(r.status, 201, await r.clone().text());
  const { pin } = await r.json();
  assert.ok(await eventually(() => answers(1), 10000, 5));
  assert.ok(await answers(1));  // kept ready on b now

  r = await easy(a, { name: 'bob', pin, npub: key(2), ...lnd });
  assert.equal(r.status, 201, await r.clone().text());
  assert.ok(await eventually(() => answers(2), 10000, 5));

  // Every listening connection is ended by the database: b revalidates
  // by age until it listens again, so the next changes still reach it.
  pg.psql("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE application_name = 'harrowgap-changes'");
  for (const i of [3, 4]) {
    r = await easy(a, { name: 'bob', pin, npub: key(i), ...lnd });
    assert.equal(r.status, 201, await r.clone().text());
    assert.ok(await eventually(() => answers(i), 10000, 5), `key ${i}`);
  }
});

test('STORE_URL that cannot be used ends start-up with a clear message', async () => {
  const closed = await freePort();
  const cases = [
    ['not a url at all secretpw', /FTL failed to open db\. error="STORE_URL is not a URL; expected postgres:\/\//],
    ['mysql://u:secretpw@127.0.0.1/db', /FTL failed to open db\. error="STORE_URL has the unknown scheme \\"mysql\\"/],
    [`postgresql://u:secretpw@127.0.0.1:${closed}/db`,
      new RegExp(`FTL failed to open db\\. error=".*Connection refused.*" path=postgresql://u:xxxxx@127\\.0\\.0\\.1:${closed}/db`)],
    [`postgresql://postgres:secretpw@127.0.0.1:${pg.port}/postgres`, /FTL failed to open db\. error=".*password authentication failed for user \\"postgres\\"/],
  ];
  for (const [url, want] of cases) {
    const dir = tempDir();
    try {
      const res = await runToExit(baseEnv(await freePort(), dir, { STORE_URL: url }), dir);
      assert.equal(res.code, 1, res.stderr);
      assert.match(res.stderr, want);
      assert.ok(!res.stderr.includes('secretpw'), res.stderr);
      assert.deepEqual(fs.readdirSync(dir), [], 'nothing written under DB_DIR');
    } finally {
      fs.rmSync(dir, { recursive: true, force: true });
    }
  }
});

test('copy-store moves a store to PostgreSQL and back, idempotently', async (t) => {
  const fakes = await startFakeBackends();
  t.after(() => fakes.stop());
  const work = tempDir('hg-copy-');
  t.after(() => fs.rmSync(work, { recursive: true, force: true }));
  const url = pg.url(pg.createDatabase());

  // A RocksDB store written by a server.
  const local = await startServer({ DB_DIR: work, SITE_NAME: 'local' });
  for (const name of ['ann', 'ben']) {
    const r = await easy(local, { name, kind: 'lnd', host: fakes.base('lnd'), key: 'ab' });
    assert.equal(r.status, 201);
  }
  await local.stop();
  const rocksDir = path.join(work, 'local-multiple.db');

  for (let i = 0; i < 2; ++i) {  // a second run changes nothing
    const res = await copyStore(rocksDir, url);
    assert.equal(res.code, 0, res.stderr);
    assert.match(res.stderr, /INF copy finished from=\S+local-multiple\.db per_second=\d+ pin_generations=2 records=2 to=postgresql:\/\/postgres:xxxxx@/);
    noPassword(res.stderr);
  }
  // Two records and their PIN generations.
  assert.equal(pg.psql('SELECT count(*) FROM harrowgap_kv', url.split('/').at(-1)).trim(), '4');

  const shared = await startServer({ STORE_URL: url });
  t.after(() => shared.stop());
  assert.equal(await list(shared), 'ann@localhost\nben@localhost\n');

  // Back to a fresh RocksDB directory, with more records than one progress step.
  pg.psql(`INSERT INTO harrowgap_kv SELECT convert_to('zz' || lpad(i::text, 6, '0'), 'UTF8'), convert_to('{"name":"z' || i || '"}', 'UTF8') FROM generate_series(1, 25000) i`,
    url.split('/').at(-1));
  const back = path.join(work, 'back-multiple.db');
  const res = await copyStore(url, back);
  assert.equal(res.code, 0, res.stderr);
  assert.match(res.stderr, /INF copying records=10000\nINF copying records=20000\nINF copy finished .*pin_generations=2 records=25002/);
  const rate = Number(/per_second=(\d+)/.exec(res.stderr)[1]);
  t.diagnostic(`copy-store PostgreSQL -> RocksDB: ${rate} records/s`);
  const fromBack = await startServer({ DB_DIR: work, SITE_NAME: 'back' });
  t.after(() => fromBack.stop());
  const lines = (await list(fromBack)).split('\n');
  assert.deepEqual(lines.slice(0, 2), ['ann@localhost', 'ben@localhost']);
  assert.equal(lines.length, 25003);  // 25002 lines and the empty piece after the last line feed

  // Bad arguments and a FROM that holds no store.
  for (const [args, code, want] of [
    [[rocksDir], 2, /usage: harrowgap copy-store FROM TO/],
    [[path.join(work, 'nothing-here'), url], 1, /failed to open db\. error="no store in .*nothing-here"/],
    [['mysql://u:secretpw@h/db', back], 1, /not a store: only postgres:\/\/ and postgresql:\/\/ URLs or RocksDB directories/],
    [[rocksDir, pg.url('no_such_db')], 1, /failed to open db\. error="postgres: the database \\"no_such_db\\" does not exist on the server: create it first \(createdb\)"/],
  ]) {
    const r = await new Promise((resolve) => {
      const p = spawn(BIN, ['copy-store', ...args], { stdio: ['ignore', 'pipe', 'pipe'] });
      let stderr = '';
      p.stderr.on('data', (d) => (stderr += d));
      p.on('exit', (c) => resolve({ code: c, stderr }));
    });
    assert.equal(r.code, code, r.stderr);
    assert.match(r.stderr, want);
    assert.ok(!r.stderr.includes('secretpw'));
  }
  assert.ok(!fs.existsSync(path.join(work, 'nothing-here')));
});

test('older per-domain stores are carried into a new PostgreSQL store, read-only', async (t) => {
  const work = tempDir('hg-migrate-');
  t.after(() => fs.rmSync(work, { recursive: true, force: true }));
  // An older store named as the served domain, in the working directory.
  const seed = pg.createDatabase();
  pg.psql(`CREATE TABLE harrowgap_kv (k bytea PRIMARY KEY, v bytea NOT NULL);
           INSERT INTO harrowgap_kv VALUES (convert_to('old-key', 'UTF8'), convert_to('{"name":"Olga","kind":"forward","host":"https://f.example","pin":"x"}', 'UTF8'))`, seed);
  const older = path.join(work, 'localhost');
  const made = await copyStore(pg.url(seed), older);
  assert.equal(made.code, 0, made.stderr);
  const snapshot = () => Object.fromEntries(fs.readdirSync(older).map((f) => [f, fs.readFileSync(path.join(older, f)).toString('base64')]));
  const before = snapshot();

  const url = pg.url(pg.createDatabase());
  const srv = await startServer({ STORE_URL: url }, { cwd: work });
  t.after(() => srv.stop());
  assert.match(srv.out.stderr, /INF Migrating db db=localhost/);
  assert.equal(await list(srv), 'Olga@localhost\n');
  const r = await fetch(`${srv.url}/.well-known/lnurlp/olga`, { redirect: 'manual' });
  assert.equal(r.status, 303);
  assert.deepEqual(snapshot(), before);

  // A second instance finds the table there: no second migration.
  const second = await startServer({ STORE_URL: url }, { cwd: work });
  t.after(() => second.stop());
  assert.ok(!second.out.stderr.includes('Migrating db'), second.out.stderr);
});
