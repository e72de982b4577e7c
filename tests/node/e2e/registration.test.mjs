// Registering, replacing, renaming and listing addresses over HTTP against a
// fake LND that issues real invoices.
import test from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import http from 'node:http';
import fs from 'node:fs';
import path from 'node:path';
import zlib from 'node:zlib';
import { spawn, execFileSync } from 'node:child_process';
import { generateSecretKey, getPublicKey, finalizeEvent, nip19 } from 'nostr-tools';
import { gate, sendRequest, startServer, startFakeBackends, startRelay, postForm, tempDir } from './lib.mjs';

const here = path.dirname(new URL(import.meta.url).pathname);

const pinOf = (key) => crypto.createHmac('sha256', 'e2e-secret').update(key).digest('hex');
const macaroon = Buffer.from('macaroon-bytes').toString('base64');

test('register, replace with the PIN, refuse without it, rename, list', async (t) => {
  const fakes = await startFakeBackends();
  t.after(() => fakes.stop());
  const srv = await startServer();
  t.after(() => srv.stop());
  const easy = srv.url + '/api/easy/';
  const lnd = { kind: 'lnd', host: fakes.base('lnd') + '///', key: macaroon };

  let r = await postForm(easy, { name: 'Alice', domain: 'localhost', ...lnd });
  assert.equal(r.status, 201);
  assert.equal(r.headers.get('content-type'), 'application/json');
  const pin = pinOf('alice@localhost');
  assert.equal(await r.text(), `{"ok":true,"pin":"${pin}"}\n`);

  // The test invoice went to alice's own node, carrying the PIN in its memo.
  const reqs = await fakes.requests('lnd');
  assert.equal(reqs.length, 1);
  assert.equal(reqs[0].path, '/v1/invoices');
  const body = JSON.parse(reqs[0].body);
  assert.equal(body.value_msat, 1000);
  assert.equal(body.memo, `localhost's PIN for 'alice@localhost' lightning address: ${pin}`);
  const mac = reqs[0].headers.find(([k]) => k.toLowerCase() === 'grpc-metadata-macaroon');
  assert.equal(mac[1], Buffer.from('macaroon-bytes').toString('hex'));

  r = await postForm(easy, { name: 'alice', domain: 'localhost', ...lnd });
  assert.equal(r.status, 500);
  assert.equal(await r.text(), 'name already exists! must provide pin');

  r = await postForm(easy, { name: 'alice', domain: 'localhost', pin: pin.toUpperCase(), ...lnd });
  assert.equal(r.status, 500);

  r = await postForm(easy, { name: 'alice', domain: 'localhost', pin, ...lnd });
  assert.equal(r.status, 201);
  assert.equal(JSON.parse(await r.text()).pin, pin);

  // Rename with the wrong PIN changes nothing; with alice's PIN moves the record.
  r = await postForm(easy, { name: 'carol', currentname: 'alice', domain: 'localhost', pin: pinOf('x'), ...lnd });
  assert.equal(r.status, 500);
  r = await postForm(easy, { name: 'carol', currentname: 'alice', domain: 'localhost', pin, ...lnd });
  assert.equal(r.status, 201);
  assert.equal(JSON.parse(await r.text()).pin, pinOf('carol@localhost'));

  r = await postForm(easy, { name: 'dave', domain: 'localhost', kind: 'forward', host: 'https://other.example/lnurlp/dave' });
  assert.equal(r.status, 201);

  r = await fetch(srv.url + '/api/listUsers/');
  assert.equal(r.status, 200);
  assert.equal(await r.text(), 'carol@localhost\ndave@localhost\n');

  // The renamed address pays; the old one is gone; forward redirects.
  r = await fetch(srv.url + '/.well-known/lnurlp/carol');
  assert.equal(JSON.parse(await r.text()).tag, 'payRequest');
  r = await fetch(srv.url + '/.well-known/lnurlp/alice');
  assert.equal(JSON.parse(await r.text()).reason, 'failed to get name alice@localhost');
  r = await fetch(srv.url + '/.well-known/lnurlp/dave?amount=5000', { redirect: 'manual' });
  assert.equal(r.status, 303);
  assert.equal(r.headers.get('location'), 'https://other.example/lnurlp/dave');

  // A backend that cannot make the test invoice refuses the registration.
  await fakes.mode('lnd', { status: 500, body: 'node is locked' });
  r = await postForm(easy, { name: 'erin', domain: 'localhost', ...lnd });
  assert.equal(r.status, 500);
  assert.equal(await r.text(), "couldn't make an invoice with the given data: call to lnd failed (500): node is locked");
  r = await fetch(srv.url + '/api/listUsers/');
  assert.equal(await r.text(), 'carol@localhost\ndave@localhost\n');
});

test('two simultaneous first claims of one name: exactly one wins', async (t) => {
  // A backend that holds its answers until both registrations are with the
  // server, so that the second arrives while the first one's invoice is pending.
  const answers = gate();
  const slow = http.createServer(async (req, res) => {
    req.resume();
    await answers.pass();
    res.setHeader('Content-Type', 'application/json');
    res.end('{"payment_request":"lnbc1test"}');
  });
  await new Promise((r) => slow.listen(0, '127.0.0.1', r));
  t.after(() => slow.close());
  const srv = await startServer();
  t.after(() => srv.stop());
  const fields = { name: 'zed', domain: 'localhost', kind: 'lnd', host: `http://127.0.0.1:${slow.address().port}`, key: 'ab' };
  const form = { method: 'POST', headers: { 'Content-Type': 'application/x-www-form-urlencoded' }, body: new URLSearchParams(fields).toString() };
  const posts = [sendRequest(srv.url + '/api/easy/', form), sendRequest(srv.url + '/api/easy/', form)];
  await Promise.all([answers.asked, ...posts.map((p) => p.written)]);
  answers.open();
  const got = (await Promise.all(posts.map((p) => p.answer))).map((a) => [a.status, a.text]).sort();
  assert.equal(got[0][0], 201);
  assert.deepEqual(got[1], [500, 'name already exists! must provide pin']);
});

test('registration can be switched off for new names only', async (t) => {
  const srv = await startServer({ ALLOW_REGISTRATION: 'false' });
  t.after(() => srv.stop());
  const r = await postForm(srv.url + '/api/easy/', { name: 'new', domain: 'localhost', kind: 'forward', host: 'https://x.example' });
  assert.equal(r.status, 500);
  assert.equal(await r.text(), 'Registration has been deactivated by adminsitrator for this domain');
});

// A minimal RGB PNG encoder, so the test needs no image library.
function png(width, height) {
  const crcTable = Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
  });
  const crc = (buf) => {
    let c = 0xffffffff;
    for (const b of buf) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  };
  const chunk = (type, data) => {
    const len = Buffer.alloc(4);
    len.writeUInt32BE(data.length);
    const td = Buffer.concat([Buffer.from(type), data]);
    const c = Buffer.alloc(4);
    c.writeUInt32BE(crc(td));
    return Buffer.concat([len, td, c]);
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr.set([8, 2, 0, 0, 0], 8);
  const rows = [];
  for (let y = 0; y < height; y++) {
    const row = Buffer.alloc(1 + width * 3);
    for (let x = 0; x < width; x++) row.set([x % 256, y % 256, 128], 1 + x * 3);
    rows.push(row);
  }
  return Buffer.concat([Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]), chunk('IHDR', ihdr),
    chunk('IDAT', zlib.deflateSync(Buffer.concat(rows))), chunk('IEND', Buffer.alloc(0))]);
}

test('the profile picture is fetched at registration and offered in the pay metadata', async (t) => {
  const dir = tempDir('hg-pic-');
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  fs.writeFileSync(path.join(dir, 'alice.png'), png(1000, 500));
  const pics = spawn(process.execPath, [path.resolve(here, '../picture-server.mjs'), dir], { stdio: ['ignore', 'pipe', 'inherit'] });
  t.after(() => pics.kill('SIGKILL'));
  const picPort = await new Promise((r) => pics.stdout.once('data', (d) => r(Number(String(d).trim()))));

  const sk = generateSecretKey();
  const profile = finalizeEvent({ kind: 0, created_at: Math.floor(Date.now() / 1000), tags: [],
    content: JSON.stringify({ name: 'alice', picture: `http://127.0.0.1:${picPort}/pic/alice.png?type=image/png` }) }, sk);
  fs.writeFileSync(path.join(dir, 'seed.json'), JSON.stringify([profile]));
  const relay = await startRelay([`--seed-file=${path.join(dir, 'seed.json')}`]);
  t.after(() => relay.stop());

  const srv = await startServer({ GET_NOSTR_PROFILE: 'true', RELAYS: relay.url });
  t.after(() => srv.stop());
  const fakes = await startFakeBackends();
  t.after(() => fakes.stop());
  const r2 = await postForm(srv.url + '/api/easy/', { name: 'bob', domain: 'localhost', kind: 'lnd', host: fakes.base('lnd'), key: 'ab', npub: nip19.npubEncode(getPublicKey(sk)) });
  assert.equal(r2.status, 201, await r2.text());
  const first = JSON.parse(await fetch(srv.url + '/.well-known/lnurlp/bob').then((x) => x.text()));
  const meta = JSON.parse(first.metadata);
  assert.equal(meta.length, 3);
  assert.deepEqual(meta[0], ['text/plain', 'Pay to bob@localhost']);
  assert.equal(meta[1][0], 'image/jpeg;base64');
  assert.deepEqual(meta[2], ['text/identifier', 'bob@localhost']);
  fs.writeFileSync(path.join(dir, 'thumb.jpg'), Buffer.from(meta[1][1], 'base64'));
  const ppm = execFileSync('djpeg', ['-pnm', path.join(dir, 'thumb.jpg')]);
  assert.match(ppm.subarray(0, 20).toString('latin1'), /^P6\s+160\s+80\s/);
});
