// The account API against the built server: claim, read, replace and delete
// with the PIN; a claim race; a payment DM to a claimed npub; NIP-05 of a
// claimed name through nostr-tools; hostile requests.
import test from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import http from 'node:http';
import { createRequire } from 'node:module';
import { generateSecretKey, getPublicKey, nip04, nip05, nip19 } from 'nostr-tools';
import { gate, sendRequest, startServer, startFakeBackends, startRelay, eventually, rawRequest } from './lib.mjs';

const require = createRequire(import.meta.url);
const bolt11 = require('bolt11');
const pinOf = (key) => crypto.createHmac('sha256', 'e2e-secret').update(key).digest('hex');
const macaroon = Buffer.from('macaroon-bytes').toString('base64');

const api = (srv, method, path, { body, pin, raw } = {}) =>
  fetch(srv.url + '/api/v1' + path, {
    method,
    headers: { ...(pin === undefined ? {} : { 'X-Pin': pin }), 'Content-Type': 'application/json' },
    body: raw !== undefined ? raw : body === undefined ? undefined : JSON.stringify(body),
  }).then(async (r) => ({ status: r.status, type: r.headers.get('content-type'), text: await r.text() }));

test('claim, read, replace from the header PIN, delete', async (t) => {
  const fakes = await startFakeBackends();
  t.after(() => fakes.stop());
  const srv = await startServer();
  t.after(() => srv.stop());
  const pin = pinOf('alice@localhost');

  let r = await api(srv, 'POST', '/claim', { body: { name: 'Alice', domain: 'localhost', kind: 'lnd', host: fakes.base('lnd'), key: macaroon } });
  assert.equal(r.status, 201, r.text);
  assert.equal(r.type, 'application/json');
  const claim = JSON.parse(r.text);
  assert.equal(claim.message, 'claimed alice@localhost');
  assert.deepEqual(Object.keys(claim.data), ['name', 'domain', 'pin', 'invoice']);
  assert.equal(claim.data.pin, pin);
  assert.equal(bolt11.decode(claim.data.invoice).millisatoshis, '1000');

  r = await api(srv, 'GET', '/users/alice@localhost', { pin });
  assert.equal(r.status, 200);
  let got = JSON.parse(r.text);
  assert.equal(got.message, 'alice@localhost found');
  assert.equal(got.data.host, fakes.base('lnd'));
  assert.equal(got.data.pin, pin);

  r = await api(srv, 'PUT', '/users/alice@localhost', { pin, body: { kind: 'lnbits', host: fakes.base('lnbits'), key: 'k' } });
  assert.equal(r.status, 201, r.text);
  assert.equal(JSON.parse(r.text).message, 'updated alice@localhost parameters');
  got = JSON.parse((await api(srv, 'GET', '/users/alice@localhost', { pin })).text);
  assert.equal(got.data.kind, 'lnbits');
  assert.equal(got.data.host, fakes.base('lnbits'));
  assert.equal(got.data.key, 'k');

  r = await api(srv, 'DELETE', '/users/alice@localhost', { pin });
  assert.equal(r.status, 200);
  assert.equal(r.text, '{"ok":true,"message":"deleted alice@localhost","data":null}\n');
  // The PIN went with the holding: refused, also for the free name.
  const wrongPin = '{"ok":false,"message":"error fetching user: wrong pin","data":null}';
  r = await api(srv, 'GET', '/users/alice@localhost', { pin });
  assert.deepEqual([r.status, r.text], [401, wrongPin]);

  // Registered afresh: a PIN of its own, which the rotation route replaces.
  r = await api(srv, 'POST', '/claim', { body: { name: 'alice', domain: 'localhost', kind: 'lnd', host: fakes.base('lnd'), key: macaroon } });
  assert.equal(r.status, 201, r.text);
  const fresh = JSON.parse(r.text).data.pin;
  assert.notEqual(fresh, pin);
  assert.match(fresh, /^[0-9a-f]{64}$/);
  r = await api(srv, 'PUT', '/users/alice@localhost', { pin, body: { kind: 'forward', host: 'https://old.example' } });
  assert.deepEqual([r.status, r.text], [401, wrongPin]);
  r = await api(srv, 'POST', '/users/alice@localhost/pin', { pin: fresh });
  assert.equal(r.status, 201, r.text);
  const rotated = JSON.parse(r.text);
  assert.equal(rotated.message, 'new pin for alice@localhost');
  assert.deepEqual(Object.keys(rotated.data), ['name', 'domain', 'pin']);
  assert.ok(![pin, fresh].includes(rotated.data.pin));
  for (const old of [pin, fresh]) {
    r = await api(srv, 'DELETE', '/users/alice@localhost', { pin: old });
    assert.deepEqual([r.status, r.text], [401, wrongPin]);
  }
  r = await api(srv, 'GET', '/users/alice@localhost', { pin: rotated.data.pin });
  assert.equal(r.status, 200, r.text);
  assert.equal(JSON.parse(r.text).data.pin, rotated.data.pin);

  for (const p of [pin, fresh, rotated.data.pin]) assert.ok(!srv.out.stderr.includes(p), 'no PIN reaches the log');
  assert.ok(!srv.out.stderr.includes(macaroon), 'the macaroon never reaches the log');
});

test('two simultaneous claims of one free name: exactly one wins and its record is stored', async (t) => {
  // The backends hold their answers until both claims are with the server,
  // so that the second arrives while the first one's invoice is pending.
  const answers = gate();
  const slow = [];
  for (const tagName of ['first', 'second']) {
    const s = http.createServer(async (req, res) => {
      req.resume();
      await answers.pass();
      res.setHeader('Content-Type', 'application/json');
      res.end(JSON.stringify({ payment_request: 'lnbc1' + tagName }));
    });
    await new Promise((r) => s.listen(0, '127.0.0.1', r));
    t.after(() => s.close());
    slow.push(`http://127.0.0.1:${s.address().port}`);
  }
  const srv = await startServer();
  t.after(() => srv.stop());
  const claims = slow.map((host) =>
    sendRequest(srv.url + '/api/v1/claim', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ name: 'zed', domain: 'localhost', kind: 'lnd', host, key: 'ab' }),
    }),
  );
  await Promise.all([answers.asked, ...claims.map((c) => c.written)]);
  answers.open();
  const got = await Promise.all(claims.map((c) => c.answer));
  const won = got.findIndex((a) => a.status === 201);
  assert.notEqual(won, -1);
  const lost = got[1 - won];
  assert.equal(lost.status, 400);
  assert.equal(lost.text, '{"ok":false,"message":"could not register name: name already exists! must provide pin","data":null}');
  const stored = JSON.parse((await api(srv, 'GET', '/users/zed@localhost', { pin: pinOf('zed@localhost') })).text);
  assert.equal(stored.data.host, slow[won]);
});

test('a claimed npub hears of an ordinary payment by encrypted DM; NIP-05 resolves it', async (t) => {
  const relay = await startRelay();
  t.after(() => relay.stop());
  const fakes = await startFakeBackends();
  t.after(() => fakes.stop());
  const serverSk = generateSecretKey();
  // NIP-05 clients want a dotted domain.
  const srv = await startServer({ NOSTR_PRIVATE_KEY: nip19.nsecEncode(serverSk), RELAYS: relay.url, DOMAIN: 'pay.test', NIP05: 'true' });
  t.after(() => srv.stop());
  const userSk = generateSecretKey();
  const userPk = getPublicKey(userSk);

  let r = await api(srv, 'POST', '/claim', { body: { name: 'carol', domain: 'pay.test', kind: 'lnd', host: fakes.base('lnd'), key: macaroon, npub: nip19.npubEncode(userPk), notifynonzaps: true } });
  assert.equal(r.status, 201, r.text);

  const cb = JSON.parse(await fetch(srv.url + '/.well-known/lnurlp/carol?amount=21000').then((x) => x.text()));
  assert.equal(cb.status, 'OK');
  const hash = bolt11.decode(cb.pr).tags.find((x) => x.tagName === 'payment_hash').data;
  await fakes.settle('lnd', hash);
  const dm = await eventually(() => relay.events().find((e) => e.kind === 4), 15000);
  assert.ok(dm, 'a DM reached the relay\n' + srv.out.stderr.slice(-2000));
  assert.deepEqual(dm.tags, [['p', userPk]]);
  assert.equal(dm.pubkey, getPublicKey(serverSk));
  assert.equal(nip04.decrypt(userSk, dm.pubkey, dm.content), 'Received Non-Zap! Amount: 21 Sats \u26a1\ufe0f.');

  nip05.useFetchImplementation((url, opts) => fetch(String(url).replace(/^https:\/\/pay\.test/, srv.url), opts));
  const profile = await nip05.queryProfile('carol@pay.test');
  assert.equal(profile?.pubkey, userPk);
});

test('hostile requests are refused and change nothing', async (t) => {
  const srv = await startServer();
  t.after(() => srv.stop());
  const pin = pinOf('dave@localhost');
  let r = await api(srv, 'POST', '/claim', { body: { name: 'dave', domain: 'localhost', kind: 'forward', host: 'https://other.example/p' } });
  assert.equal(r.status, 201);
  const listing = () => fetch(srv.url + '/api/listUsers/').then((x) => x.text());
  const before = await listing();

  const deep = '['.repeat(10000) + ']'.repeat(10000);
  const cases = [
    // The domain is what follows the last "@"; the name is all "@" and has another PIN.
    ['GET', '/users/' + '@'.repeat(10000) + 'localhost', { pin }, 401, 'error fetching user: wrong pin'],
    ['GET', '/users/dave@' + '@'.repeat(10000), { pin }, 400, 'could not use domain: @'],
    ['GET', '/users/' + 'n'.repeat(100000) + '@localhost', { pin }, 401, 'error fetching user: wrong pin'],
    ['GET', '/users/dave@localhost', { pin: pin.toUpperCase() }, 401, 'error fetching user: wrong pin'],
    ['PUT', '/users/dave@localhost', { raw: '[1,2,3]' }, 401, 'error fetching user: wrong pin'],
    ['PUT', '/users/dave@localhost', { raw: JSON.stringify({ pin }) }, 401, 'error fetching user: X-Pin header not provided'],
    ['POST', '/claim', { raw: '42' }, 400, 'could not use domain: '],
    ['POST', '/claim', { raw: deep }, 400, 'could not use domain: '],
    ['POST', '/claim', { raw: Buffer.from([0x7b, 0x22, 0x6e, 0x22, 0x3a, 0x22, 0xff, 0xfe, 0x22, 0x7d]) }, 400, 'could not use domain: '],
    ['POST', '/claim', { body: { name: 'eve', domain: 'localhost' } }, 400, "could not register name: couldn't make an invoice with the given data: missing backend params"],
  ];
  for (const [method, path, opts, status, message] of cases) {
    r = await api(srv, method, path, opts);
    assert.equal(r.status, status, `${method} ${path.slice(0, 40)}: ${r.text.slice(0, 200)}`);
    assert.equal(r.type, 'application/json');
    assert.equal(JSON.parse(r.text).message, message);
  }
  // An 11 MiB body and a 1 MB header are refused by the server itself.
  r = await api(srv, 'POST', '/claim', { raw: 'x'.repeat(11 << 20) });
  assert.equal(r.status, 413);
  const head = await rawRequest(srv.port, `GET /api/v1/users/dave@localhost HTTP/1.1\r\nHost: localhost\r\nX-Pin: ${'a'.repeat(1 << 20)}\r\n\r\n`);
  assert.match(head, /^HTTP\/1\.1 431 /);
  assert.equal(await listing(), before);
  assert.ok(!srv.out.stderr.includes(pin), 'the PIN never reaches the log');
});
