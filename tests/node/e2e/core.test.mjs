// The server as a whole process: start-up rules, routes, the cross-origin
// layer, the static folder and the store lock.
import test from 'node:test';
import assert from 'node:assert/strict';
import net from 'node:net';
import path from 'node:path';
import { cpSync, mkdirSync, readdirSync, readFileSync, writeFileSync, rmSync } from 'node:fs';
import { startServer, runToExit, baseEnv, freePort, tempDir, rawRequest, eventually, postForm } from './lib.mjs';

// The port handed out was taken by another process before the server bound
// it: the helper does not take that listener for the server, and starts it
// again on another port.
test('start-up on a port taken meanwhile is tried again on another', async (t) => {
  const squatter = net.createServer((c) => c.destroy());
  await new Promise((r) => squatter.listen(0, '127.0.0.1', r));
  t.after(() => squatter.close());
  const taken = squatter.address().port;
  const tried = [];
  const nextPort = async () => {
    tried.push(tried.length === 0 ? taken : await freePort());
    return tried.at(-1);
  };
  const srv = await startServer({}, { nextPort });
  t.after(() => srv.stop());
  assert.equal(tried[0], taken);
  assert.ok(tried.length >= 2);
  assert.equal(srv.port, tried.at(-1));
  assert.equal((await fetch(srv.url + '/healthz')).status, 200);
});

test('serving: routes, CORS, static folder and answers without a content type', async (t) => {
  const srv = await startServer();
  t.after(() => srv.stop());
  assert.match(srv.out.stderr, /listening.*addr=127\.0\.0\.1:\d+/);

  let r = await fetch(srv.url + '/static/style.css');
  assert.equal(r.status, 200);
  assert.equal(r.headers.get('content-type'), 'text/css; charset=utf-8');
  assert.ok((await r.text()).length > 0);

  r = await fetch(srv.url + '/static/');
  assert.equal(r.status, 200);
  assert.match(await r.text(), /<a href="style.css">style.css<\/a>/);

  r = await fetch(srv.url + '/static/nope.css');
  assert.equal(r.status, 404);
  assert.equal(await r.text(), '404 page not found\n');

  r = await fetch(srv.url + '/lnaddress/');
  assert.equal(r.status, 404);

  r = await fetch(srv.url + '/.well-known/lnurlp/alice', { method: 'POST' });
  assert.equal(r.status, 405);
  assert.equal(await r.text(), '');

  r = await fetch(srv.url + '//static//style.css?x=1', { redirect: 'manual' });
  assert.equal(r.status, 301);
  assert.equal(r.headers.get('location'), '/static/style.css?x=1');

  // Unknown user: the LNURL error answer, sniffed as plain text.
  r = await fetch(srv.url + '/.well-known/lnurlp/bob', { headers: { Origin: 'https://w.example' } });
  assert.equal(r.status, 200);
  assert.equal(r.headers.get('content-type'), 'text/plain; charset=utf-8');
  assert.equal(r.headers.get('access-control-allow-origin'), '*');
  assert.equal(r.headers.get('vary'), 'Origin');
  assert.equal(await r.text(), '{"status":"ERROR","reason":"failed to get name bob@localhost"}\n');
  // The line is written before the answer, but reaches this process on another pipe.
  assert.ok(await eventually(() => /failed to get name/.test(srv.out.stderr)), srv.out.stderr.slice(-2000));

  // Preflight answered by the cross-origin layer, even without a route.
  r = await fetch(srv.url + '/no/such/path', {
    method: 'OPTIONS',
    headers: { Origin: 'https://w.example', 'Access-Control-Request-Method': 'post', 'Access-Control-Request-Headers': 'content-type' },
  });
  assert.equal(r.status, 204);
  assert.equal(r.headers.get('vary'), 'Origin, Access-Control-Request-Method, Access-Control-Request-Headers');
  assert.equal(r.headers.get('access-control-allow-origin'), '*');
  assert.equal(r.headers.get('access-control-allow-methods'), 'POST');
  r = await fetch(srv.url + '/api/v1/users/a@b', {
    method: 'OPTIONS',
    headers: { Origin: 'https://w.example', 'Access-Control-Request-Method': 'PUT' },
  });
  assert.equal(r.status, 204);
  assert.equal(r.headers.get('access-control-allow-origin'), null);

  // Garbage and oversized requests get clear answers, and the server stays up.
  assert.match(await rawRequest(srv.port, 'NOT HTTP AT ALL\r\n\r\n'), /^HTTP\/1\.1 400/);
  assert.match(await rawRequest(srv.port, 'POST /api/easy/ HTTP/1.1\r\nHost: x\r\nContent-Length: 11534336\r\n\r\n'),
    /^HTTP\/1\.1 413/);
  r = await fetch(srv.url + '/static/style.css');
  assert.equal(r.status, 200);
});

test('start-up failures are fatal with exit status 1', async (t) => {
  const dir = tempDir();
  t.after(() => rmSync(dir, { recursive: true, force: true }));
  const env = baseEnv(await freePort(), dir);
  delete env.PORT;
  delete env.SECRET;
  let res = await runToExit(env, dir);
  assert.equal(res.code, 1);
  assert.match(res.stderr, /couldn't process envconfig\./);
  assert.match(res.stderr, /required key PORT missing value/);

  res = await runToExit({ ...baseEnv(await freePort(), dir), GLOBAL_USERS: 'yes' }, dir);
  assert.equal(res.code, 1);
  assert.match(res.stderr, /GLOBAL_USERS/);

  // A port that is taken.
  const blocker = net.createServer();
  await new Promise((r) => blocker.listen(0, '127.0.0.1', r));
  res = await runToExit(baseEnv(blocker.address().port, dir), dir);
  blocker.close();
  assert.equal(res.code, 1);
  assert.match(res.stderr, /FTL/);
});

test('a second process on the same store fails with the store lock error', async (t) => {
  const srv = await startServer();
  t.after(() => srv.stop());
  const res = await runToExit({ ...srv.env, PORT: String(await freePort()) }, srv.dir);
  assert.equal(res.code, 1);
  assert.match(res.stderr, /failed to open db\./);
  assert.match(res.stderr, /lock/i);
  const r = await fetch(srv.url + '/static/style.css');
  assert.equal(r.status, 200);
});

test('older stores are migrated only when the store is new or FORCE_MIGRATE is on', async (t) => {
  const cwd = tempDir();
  const dbDir = tempDir();
  t.after(() => {
    rmSync(cwd, { recursive: true, force: true });
    rmSync(dbDir, { recursive: true, force: true });
  });
  // An older per-domain store, relative to the working directory: a real
  // (empty) store, since a bare folder holds none.
  const seedDir = tempDir();
  await (await startServer({ DB_DIR: seedDir })).stop();
  cpSync(path.join(seedDir, 'e2e-multiple.db'), path.join(cwd, 'old.example'), { recursive: true });
  rmSync(seedDir, { recursive: true, force: true });
  const env = { DOMAIN: 'Old.Example', DB_DIR: dbDir };
  // Each start: has the "listening" line (written after the migration step) and whether it migrated.
  const start = async (extra) => {
    const srv = await startServer({ ...env, ...extra }, { cwd });
    await eventually(() => /listening/.test(srv.out.stderr));
    const migrated = /INF Migrating db db=old\.example/.test(srv.out.stderr);
    await srv.stop();
    return migrated;
  };
  assert.equal(await start({}), true, 'store absent: migration');
  assert.equal(await start({}), false, 'store present: no migration');
  assert.equal(await start({ FORCE_MIGRATE: 'true' }), true, 'FORCE_MIGRATE: migration');

  // A store path that cannot be examined for another reason than absence
  // (DB_DIR is a file): no migration, the store is opened directly and fails.
  const file = path.join(cwd, 'not-a-dir');
  writeFileSync(file, '');
  const res = await runToExit(baseEnv(await freePort(), file, { DOMAIN: env.DOMAIN }), cwd);
  assert.equal(res.code, 1);
  assert.doesNotMatch(res.stderr, /Migrating db/);
  assert.match(res.stderr, /FTL failed to open db\. error=.* path=.*not-a-dir\/e2e-multiple\.db/);
});

test('a folder named like a served domain that holds no store is passed over on the first start', async (t) => {
  const cwd = tempDir();
  t.after(() => rmSync(cwd, { recursive: true, force: true }));
  // The site's own web root, named as the domain.
  mkdirSync(path.join(cwd, 'web.example'));
  writeFileSync(path.join(cwd, 'web.example', 'index.html'), '<h1>web.example</h1>');
  const srv = await startServer({ DOMAIN: 'web.example' }, { cwd });
  t.after(() => srv.stop());
  assert.equal((await fetch(srv.url + '/static/style.css')).status, 200);
  assert.equal(srv.out.stderr.match(/no older store/g).length, 1, srv.out.stderr);
  assert.match(srv.out.stderr, /^INF no older store in web\.example db=web\.example$/m);
  assert.doesNotMatch(srv.out.stderr, /Migrating db|failed to open db/);
  assert.deepEqual(readdirSync(path.join(cwd, 'web.example')), ['index.html']);
  assert.equal(readFileSync(path.join(cwd, 'web.example', 'index.html'), 'utf8'), '<h1>web.example</h1>');
});

test('migrated records are keyed by the settings of the start that migrates them', async (t) => {
  const cwd = tempDir();
  const dbDir = tempDir();
  const seedDir = tempDir();
  t.after(() => {
    for (const d of [cwd, dbDir, seedDir]) rmSync(d, { recursive: true, force: true });
  });
  // An older per-domain store holding "sam@old.example".
  const seed = await startServer({ DOMAIN: 'old.example', DB_DIR: seedDir });
  const saved = await postForm(seed.url + '/api/easy/', { name: 'Sam', domain: 'old.example', kind: 'forward', host: 'https://sam.example' });
  assert.equal(saved.status, 201);
  await seed.stop();
  cpSync(path.join(seedDir, 'e2e-multiple.db'), path.join(cwd, 'old.example'), { recursive: true });

  // With GLOBAL_USERS the record is carried over under the bare name, so any
  // served domain finds it.
  const srv = await startServer({ DOMAIN: 'old.example,other.example', GLOBAL_USERS: 'true', DB_DIR: dbDir }, { cwd });
  t.after(() => srv.stop());
  await eventually(() => /listening/.test(srv.out.stderr));
  assert.match(srv.out.stderr, /INF Migrating db db=old\.example/);
  const res = await rawRequest(srv.port, 'GET /.well-known/lnurlp/sam HTTP/1.1\r\nHost: other.example\r\nConnection: close\r\n\r\n');
  assert.match(res, /^HTTP\/1\.1 303 /);
  assert.match(res, /\r\nLocation: https:\/\/sam\.example\r\n/i);
});
