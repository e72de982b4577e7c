// A wallet pays addresses end to end: first stage, callback, and the invoice
// from the user's own (fake) LND or LNbits node, checked as a wallet checks it.
import test from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import { execFileSync } from 'node:child_process';
import { createRequire } from 'node:module';
import fs from 'node:fs';
import path from 'node:path';
import { startServer, startFakeBackends, postForm, tempDir, eventually } from './lib.mjs';

const require = createRequire(import.meta.url);
const bolt11 = require('bolt11');
const sha256 = (s) => crypto.createHash('sha256').update(s).digest('hex');

async function payFlow(srv, name, amount, extra = '') {
  const first = await fetch(`${srv.url}/.well-known/lnurlp/${name}`);
  const text = await first.text();
  assert.ok(text.endsWith('}\n'));
  const params = JSON.parse(text);
  const cb = await fetch(`${srv.url}/.well-known/lnurlp/${name}?amount=${amount}${extra}`);
  const answer = JSON.parse(await cb.text());
  return { params, text, answer };
}

// The fake's latest request of this method and path.
async function lastRequest(fakes, kind, method, path) {
  return (await fakes.requests(kind)).filter((r) => r.method === method && r.path === path).at(-1);
}

async function invoiceRequests(fakes) {
  return (await fakes.requests('lnd')).filter((r) => r.method === 'POST' && r.path === '/v1/invoices').length;
}

function checkInvoice(params, answer, amount) {
  assert.equal(answer.status, 'OK');
  assert.deepEqual(Object.keys(answer), ['status', 'successAction', 'routes', 'pr', 'verify']);
  const inv = bolt11.decode(answer.pr);
  assert.equal(Number(inv.millisatoshis), amount);
  const h = inv.tags.find((x) => x.tagName === 'purpose_commit_hash').data;
  assert.equal(h, sha256(params.metadata), 'description hash commits to the metadata text');
}

for (const tls of [false, true]) {
  test(`LND and LNbits addresses pay end to end${tls ? ' over HTTPS with self-signed certificates' : ''}`, async (t) => {
    const args = [];
    if (tls) {
      const dir = tempDir('hg-tls-');
      t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
      execFileSync('openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-days', '1', '-subj', '/CN=127.0.0.1',
        '-keyout', path.join(dir, 'k.pem'), '-out', path.join(dir, 'c.pem')], { stdio: 'ignore' });
      args.push('--cert', path.join(dir, 'c.pem'), '--key', path.join(dir, 'k.pem'));
      process.env.NODE_TLS_REJECT_UNAUTHORIZED = '0';  // this process's control calls to the fakes
    }
    const fakes = await startFakeBackends(args);
    t.after(() => fakes.stop());
    const srv = await startServer();
    t.after(() => srv.stop());
    let r = await postForm(srv.url + '/api/easy/', { name: 'alice', domain: 'localhost', kind: 'lnd', host: fakes.base('lnd'), key: 'deadbeef' });
    assert.equal(r.status, 201, await r.text());
    r = await postForm(srv.url + '/api/easy/', { name: 'bob', domain: 'localhost', kind: 'lnbits', host: fakes.base('lnbits'), key: 'invoicekey' });
    assert.equal(r.status, 201, await r.text());

    const a = await payFlow(srv, 'Alice', 2100, '&comment=' + encodeURIComponent('<thanks & more>'));
    assert.equal(a.params.callback, 'https://localhost/.well-known/lnurlp/Alice');
    assert.deepEqual(Object.keys(a.params), ['status', 'callback', 'tag', 'maxSendable', 'minSendable', 'metadata', 'commentAllowed']);
    assert.equal(a.params.metadata, '[["text/plain","Pay to Alice@localhost"],["text/identifier","Alice@localhost"]]');
    checkInvoice(a.params, a.answer, 2100);

    const b = await payFlow(srv, 'bob', 1500);
    checkInvoice(b.params, b.answer, 1000);  // LNbits takes whole satoshi
    // The invoice requests, not the watchers' status polls that follow them.
    const lnbitsReq = await lastRequest(fakes, 'lnbits', 'POST', '/api/v1/payments');
    assert.deepEqual(JSON.parse(lnbitsReq.body), { amount: 1, out: false, unhashed_description: Buffer.from(b.params.metadata).toString('hex') });
    const lndReq = await lastRequest(fakes, 'lnd', 'POST', '/v1/invoices');
    assert.equal(lndReq.body, `{"value_msat":2100,"description_hash":"${Buffer.from(sha256(a.params.metadata), 'hex').toString('base64')}"}`);
  });
}

test('callback refusals answer as LNURL wallets expect', async (t) => {
  const fakes = await startFakeBackends();
  t.after(() => fakes.stop());
  const srv = await startServer();
  t.after(() => srv.stop());
  await postForm(srv.url + '/api/easy/', { name: 'alice', domain: 'localhost', kind: 'lnd', host: fakes.base('lnd'), key: 'ab' });
  const cb = (q) => fetch(`${srv.url}/.well-known/lnurlp/alice?${q}`).then((r) => r.text());

  assert.equal(await cb('amount=abc'), '{"status":"ERROR","reason":"amount is not integer"}\n');
  assert.equal(await cb('amount=99999999999999999999'), '{"status":"ERROR","reason":"amount is not integer"}\n');
  assert.equal(await cb('amount=999'), '{"status":"ERROR","reason":"Amount out of bounds (min: 1 sat, max: 1000000 sat)."}\n');

  // Over-long comments are refused with a reason, and no invoice is made.
  const before = await invoiceRequests(fakes);
  const long = JSON.parse(await cb('amount=2000&comment=' + 'x'.repeat(2001)));
  assert.equal(long.status, 'ERROR');
  assert.match(long.reason, /2000/);
  assert.equal(await invoiceRequests(fakes), before);
  assert.equal(JSON.parse(await cb('amount=%2B2000&comment=' + 'x'.repeat(2000))).status, 'OK');
  assert.equal(JSON.parse(await cb('amount=2000&comment=%ff%fe')).status, 'OK');

  // A huge query (a request line beyond the 1 MiB head limit), and a backend
  // that fails, are answered without harm.
  const huge = await fetch(`${srv.url}/.well-known/lnurlp/alice?amount=2000&x=${'a'.repeat(1 << 20)}`);
  assert.equal(huge.status, 431);
  await fakes.mode('lnd', { status: 503, body: 'down' });
  assert.equal(JSON.parse(await cb('amount=2000')).reason, "Couldn't create invoice.");
});

test('hostile or hanging backends: clear refusals, and nobody else waits', async (t) => {
  const fakes = await startFakeBackends();
  t.after(() => fakes.stop());
  const srv = await startServer();
  t.after(() => srv.stop());
  // Hosts that are not http(s) or carry line breaks are request errors, never opened.
  for (const host of ['file:///etc/passwd', 'gopher://127.0.0.1:1/', 'http://127.0.0.1:1\r\nX: y']) {
    const r = await postForm(srv.url + '/api/easy/', { name: 'evil', domain: 'localhost', kind: 'lnd', host, key: 'ab' });
    assert.equal(r.status, 500);
    assert.match(await r.text(), /^couldn't make an invoice with the given data: /);
  }

  await postForm(srv.url + '/api/easy/', { name: 'slow', domain: 'localhost', kind: 'lnd', host: fakes.base('lnd'), key: 'ab' });
  await postForm(srv.url + '/api/easy/', { name: 'fast', domain: 'localhost', kind: 'lnbits', host: fakes.base('lnbits'), key: 'k' });
  await fakes.mode('lnd', { hang: true });
  const before = await invoiceRequests(fakes);
  let hangingDone = 0;
  const hanging = Array.from({ length: 200 }, () =>
    fetch(`${srv.url}/.well-known/lnurlp/slow?amount=2000`).then((r) => r.text()).then((x) => { hangingDone++; return x; }));
  // Every hanging callback waits on the backend before the other user asks.
  assert.ok(await eventually(async () => await invoiceRequests(fakes) - before === 200, 20000, 20));
  const fast = JSON.parse(await fetch(`${srv.url}/.well-known/lnurlp/fast?amount=2000`).then((r) => r.text()));
  assert.equal(fast.status, 'OK');
  assert.equal(hangingDone, 0, 'the responsive backend answered while the hanging ones still wait');
  for (const text of await Promise.all(hanging)) assert.equal(JSON.parse(text).reason, "Couldn't create invoice.");
});
