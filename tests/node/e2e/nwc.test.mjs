// Nostr Wallet Connect addresses end to end: a wallet service built from
// nostr-tools (tests/node/nwc-wallet.mjs) on the real relay issues the
// invoices; registration through every entry, refusals that store nothing,
// payments and zaps with their hashes checked, wallet errors and silence.
import test from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import path from 'node:path';
import { spawn } from 'node:child_process';
import { createRequire } from 'node:module';
import { generateSecretKey, getPublicKey, finalizeEvent, verifyEvent, nip19, nip57 } from 'nostr-tools';
import { startServer, startRelay, postForm, eventually } from './lib.mjs';

const require = createRequire(import.meta.url);
const bolt11 = require('bolt11');
const sha256 = (s) => crypto.createHash('sha256').update(s).digest('hex');
const tag = (inv, name) => inv.tags.find((x) => x.tagName === name)?.data;
const pinOf = (key) => crypto.createHmac('sha256', 'e2e-secret').update(key).digest('hex');

// Starts the wallet service; resolves its URI, keys and control calls.
function startWallet(t, relayUrl, offer = 'nip44') {
  const script = path.resolve(path.dirname(new URL(import.meta.url).pathname), '../nwc-wallet.mjs');
  const proc = spawn(process.execPath, [script, `--relay=${relayUrl}`, `--offer=${offer}`], { stdio: ['ignore', 'pipe', 'inherit'] });
  t.after(() => proc.kill('SIGKILL'));
  return new Promise((resolve, reject) => {
    let buf = '';
    proc.stdout.on('data', (d) => {
      buf += d;
      const nl = buf.indexOf('\n');
      if (nl < 0) return;
      const info = JSON.parse(buf.slice(0, nl));
      const base = `http://127.0.0.1:${info.port}`;
      resolve({
        ...info,
        get: (p) => fetch(base + p).then((r) => r.json()),
        mode: (m) => fetch(base + '/__mode', { method: 'POST', body: JSON.stringify(m) }),
        settle: (h) => fetch(base + '/__settle/' + h, { method: 'POST' }),
      });
    });
    proc.on('exit', (c) => reject(new Error('wallet exited ' + c)));
  });
}

async function setup(t) {
  const relay = await startRelay();
  t.after(() => relay.stop());
  const serverSk = generateSecretKey();
  const srv = await startServer({ NOSTR_PRIVATE_KEY: nip19.nsecEncode(serverSk), RELAYS: relay.url });
  t.after(() => srv.stop());
  return { relay, srv, serverPk: getPublicKey(serverSk) };
}

const api = (srv, method, p, { body, pin } = {}) =>
  fetch(srv.url + '/api/v1' + p, {
    method,
    headers: { ...(pin === undefined ? {} : { 'X-Pin': pin }), 'Content-Type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  }).then(async (r) => ({ status: r.status, text: await r.text() }));
const callback = (srv, name, q) => fetch(`${srv.url}/.well-known/lnurlp/${name}?${q}`).then((r) => r.json());

test('registration by the account API, the easy API and /grab; refusals store nothing', async (t) => {
  const { relay, srv } = await setup(t);
  const wallet = await startWallet(t, relay.url);

  // The test invoice is the wallet's own, carrying the PIN in its description.
  let r = await api(srv, 'POST', '/claim', { body: { name: 'alice', domain: 'localhost', kind: 'nwc', key: wallet.uri, host: 'http://ignored' } });
  assert.equal(r.status, 201, r.text);
  const claim = JSON.parse(r.text);
  const issued = await wallet.get('/__invoices');
  assert.equal(claim.data.invoice, issued[0].bolt11);
  assert.equal(bolt11.decode(claim.data.invoice).millisatoshis, '1000');
  const [request] = await wallet.get('/__requests');
  assert.equal(request.encryption, 'nip44');
  assert.deepEqual(request.tags, [['p', wallet.wallet], ['encryption', 'nip44_v2']]);
  assert.equal(request.body.method, 'make_invoice');
  assert.equal(request.body.params.amount, 1000);
  assert.ok(request.body.params.description.includes(claim.data.pin), request.body.params.description);
  assert.equal(request.event.pubkey, wallet.client);

  // The owner's own read shows the URI; the record has no host.
  const got = JSON.parse((await api(srv, 'GET', '/users/alice@localhost', { pin: claim.data.pin })).text);
  assert.equal(got.data.kind, 'nwc');
  assert.equal(got.data.key, wallet.uri);
  assert.equal(got.data.host, '');

  r = await postForm(srv.url + '/api/easy/', { name: 'bob', domain: 'localhost', kind: 'nwc', key: wallet.uri });
  assert.equal(r.status, 201, await r.clone().text());
  r = await postForm(srv.url + '/grab', { name: 'carol', kind: 'nwc', key: wallet.uri });
  assert.equal(r.status, 200);
  assert.ok((await r.text()).includes(pinOf('carol@localhost')));

  const uri = new URL(wallet.uri.replace('nostr+walletconnect:', 'http:'));
  const secret = uri.searchParams.get('secret');
  const w = `nostr+walletconnect://${wallet.wallet}`;
  const bad = [
    [`${w}?secret=${secret}`, 'no relay is given'],
    [`${w}?relay=https%3A%2F%2Frelay.example&secret=${secret}`, 'relay "https://relay.example" is not a ws:// or wss:// URL'],
    [`${w}?relay=${encodeURIComponent(relay.url)}`, 'the secret is missing'],
    [`${w}?relay=${encodeURIComponent(relay.url)}&secret=${secret.slice(1)}`, 'the secret must be 64 hex digits'],
    [`nostr+walletconnect://npub1xyz?relay=${encodeURIComponent(relay.url)}&secret=${secret}`, 'the wallet service public key must be 64 hex digits'],
    [`${w}?${Array.from({ length: 6 }, (_, i) => `relay=wss://r${i}.example`).join('&')}&secret=${secret}`, 'at most 5 relays are allowed'],
    ['garbage', 'it must start with nostr+walletconnect://'],
  ];
  const before = (await wallet.get('/__requests')).length;
  for (const [key, why] of bad) {
    r = await api(srv, 'POST', '/claim', { body: { name: 'dave', domain: 'localhost', kind: 'nwc', key } });
    assert.equal(r.status, 400, key);
    assert.equal(JSON.parse(r.text).message, `could not register name: invalid Nostr Wallet Connect URI: ${why}`);
    assert.equal((await api(srv, 'GET', '/users/dave@localhost', { pin: pinOf('dave@localhost') })).status, 400, key);
  }
  assert.equal((await wallet.get('/__requests')).length, before, 'nothing is sent for a refused URI');
  assert.ok(!srv.out.stderr.includes(secret) && !srv.out.stdout.includes(secret), 'the secret is never logged');
});

test('a payment and a zap: the wallet\'s invoices, hashes checked, the receipt valid', async (t) => {
  const { relay, srv, serverPk } = await setup(t);
  const wallet = await startWallet(t, relay.url);
  const alicePk = getPublicKey(generateSecretKey());
  let r = await postForm(srv.url + '/api/easy/', { name: 'alice', domain: 'localhost', kind: 'nwc', key: wallet.uri, npub: nip19.npubEncode(alicePk) });
  assert.equal(r.status, 201);

  const first = await fetch(srv.url + '/.well-known/lnurlp/alice').then((x) => x.json());
  assert.equal(first.allowsNostr, true);
  const times = [];
  for (let i = 0; i < 20; i++) {
    const t0 = performance.now();
    const pay = await callback(srv, 'alice', 'amount=3000');
    times.push(performance.now() - t0);
    assert.equal(pay.status, 'OK');
    assert.equal(tag(bolt11.decode(pay.pr), 'purpose_commit_hash'), sha256(first.metadata));
    assert.equal(pay.pr, (await wallet.get('/__invoices')).at(-1).bolt11);
  }
  const firstMs = times[0];
  times.sort((a, b) => a - b);
  t.diagnostic(`pay callback against the wallet: first ${firstMs.toFixed(1)} ms; of 20 back to back (each leaving a ` +
    `watch that asks the wallet): median ${times[10].toFixed(1)} ms, max ${times.at(-1).toFixed(1)} ms`);
  const payRequest = (await wallet.get('/__requests')).filter((q) => q.body.method === 'make_invoice').at(-1);
  assert.deepEqual(Object.keys(payRequest.body.params), ['amount', 'description_hash', 'expiry']);
  assert.equal(payRequest.body.params.description_hash, sha256(first.metadata));

  const zr = finalizeEvent(nip57.makeZapRequest({ pubkey: alicePk, amount: 21000, relays: [relay.url], comment: 'nice' }), generateSecretKey());
  const zap = await callback(srv, 'alice', `amount=21000&nostr=${encodeURIComponent(JSON.stringify(zr))}`);
  assert.equal(zap.status, 'OK');
  const zapInv = bolt11.decode(zap.pr);
  await wallet.settle(tag(zapInv, 'payment_hash'));
  const receipts = await eventually(() => {
    const got = relay.events().filter((e) => e.kind === 9735);
    return got.length ? got : null;
  }, 15000);
  assert.ok(receipts, 'a receipt reached the relay\n' + srv.out.stderr.slice(-2000));
  const receipt = receipts[0];
  assert.ok(verifyEvent(receipt));
  assert.equal(receipt.pubkey, serverPk);
  assert.equal(receipt.tags.find((x) => x[0] === 'bolt11')[1], zap.pr);
  const description = receipt.tags.find((x) => x[0] === 'description')[1];
  assert.equal(sha256(description), tag(zapInv, 'purpose_commit_hash'));
  assert.equal(nip57.validateZapRequest(description), null);
});

test('a wallet that answers an error or never answers fails alone', async (t) => {
  const { relay, srv } = await setup(t);
  const good = await startWallet(t, relay.url, 'nip04');
  // The stuck wallet on a relay of its own, which the test ends.
  const stuckRelay = await startRelay();
  t.after(() => stuckRelay.stop());
  const stuck = await startWallet(t, stuckRelay.url, 'none');
  for (const [name, w] of [['good', good], ['stuck', stuck]]) {
    const r = await postForm(srv.url + '/api/easy/', { name, domain: 'localhost', kind: 'nwc', key: w.uri });
    assert.equal(r.status, 201);
  }
  assert.equal((await good.get('/__requests'))[0].encryption, 'nip04');
  assert.equal((await stuck.get('/__requests'))[0].encryption, 'nip04');

  await stuck.mode({ error: { code: 'RESTRICTED', message: 'this connection may not make invoices' } });
  const r = await api(srv, 'POST', '/claim', { body: { name: 'stuck', domain: 'localhost', kind: 'nwc', key: stuck.uri, pin: pinOf('stuck@localhost') } });
  assert.equal(r.status, 400);
  assert.equal(JSON.parse(r.text).message,
    'could not register name: couldn\'t make an invoice with the given data: nwc: the wallet answered RESTRICTED: this connection may not make invoices');
  const failed = await callback(srv, 'stuck', 'amount=3000');
  assert.deepEqual([failed.status, failed.reason], ['ERROR', 'Couldn\'t create invoice.']);

  // A silent wallet holds its own payer (until the time-out, 10 s away);
  // the other wallet's payer is answered meanwhile. Its relay's end fails
  // the held payer at once.
  await stuck.mode({ silent: true });
  const asked = (await stuck.get('/__requests')).length;
  let stuckDone = false;
  const waiting = callback(srv, 'stuck', 'amount=3000').then((v) => { stuckDone = true; return v; });
  assert.ok(await eventually(async () => (await stuck.get('/__requests')).length === asked + 1), 'the stuck wallet has the request');
  assert.equal((await callback(srv, 'good', 'amount=3000')).status, 'OK');
  assert.equal(stuckDone, false);
  stuckRelay.stop();
  const ended = await waiting;
  assert.deepEqual([ended.status, ended.reason], ['ERROR', 'Couldn\'t create invoice.']);
  // The log line is written by the log's own thread, just after the answer.
  assert.ok(await eventually(() => srv.out.stderr.includes(`nwc: relay connection closed: ${stuckRelay.url}`)), srv.out.stderr.slice(-2000));
});
