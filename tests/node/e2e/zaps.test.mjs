// Zaps end to end: a zap request made with nostr-tools gets an invoice that
// commits to it; once the fake LND reports it paid, the receipt reaches a
// real relay and nostr-tools accepts it as a zap receipt for that request.
import test from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import { createRequire } from 'node:module';
import { generateSecretKey, getPublicKey, finalizeEvent, verifyEvent, nip19, nip57 } from 'nostr-tools';
import { startServer, startFakeBackends, startRelay, postForm, eventually } from './lib.mjs';

const require = createRequire(import.meta.url);
const bolt11 = require('bolt11');
const sha256 = (s) => crypto.createHash('sha256').update(s).digest('hex');
const hex = (b) => Buffer.from(b).toString('hex');
const tag = (inv, name) => inv.tags.find((x) => x.tagName === name)?.data;

async function setup(t) {
  const relay = await startRelay();
  t.after(() => relay.stop());
  const fakes = await startFakeBackends();
  t.after(() => fakes.stop());
  const serverSk = generateSecretKey();
  const srv = await startServer({ NOSTR_PRIVATE_KEY: nip19.nsecEncode(serverSk), RELAYS: relay.url });
  t.after(() => srv.stop());
  const aliceSk = generateSecretKey();
  const alicePk = getPublicKey(aliceSk);
  let r = await postForm(srv.url + '/api/easy/', { name: 'alice', domain: 'localhost', kind: 'lnd', host: fakes.base('lnd'), key: 'ab', npub: nip19.npubEncode(alicePk) });
  assert.equal(r.status, 201);
  r = await postForm(srv.url + '/api/easy/', { name: 'bob', domain: 'localhost', kind: 'lnbits', host: fakes.base('lnbits'), key: 'k' });
  assert.equal(r.status, 201);
  return { relay, fakes, srv, serverPk: getPublicKey(serverSk), alicePk };
}

function zapRequest(recipientPk, relays, extra = {}) {
  const senderSk = generateSecretKey();
  const tmpl = nip57.makeZapRequest({ pubkey: recipientPk, amount: 21000, relays, comment: 'great <post> & more', ...extra });
  return finalizeEvent(tmpl, senderSk);
}

const callback = (srv, name, q) => fetch(`${srv.url}/.well-known/lnurlp/${name}?${q}`).then((r) => r.text());

test('a paid zap publishes a valid receipt; a concurrent plain payment gets none', async (t) => {
  const { relay, fakes, srv, serverPk, alicePk } = await setup(t);

  const first = JSON.parse(await fetch(srv.url + '/.well-known/lnurlp/alice').then((r) => r.text()));
  assert.equal(first.allowsNostr, true);
  assert.equal(first.nostrPubkey, serverPk);

  const zr = zapRequest(alicePk, [relay.url]);
  const [zapText, plainText] = await Promise.all([
    callback(srv, 'alice', `amount=21000&nostr=${encodeURIComponent(JSON.stringify(zr))}`),
    callback(srv, 'bob', 'amount=5000'),
  ]);
  const zap = JSON.parse(zapText);
  const plain = JSON.parse(plainText);
  assert.equal(zap.status, 'OK');
  assert.equal(plain.status, 'OK');
  const zapInv = bolt11.decode(zap.pr);
  const plainInv = bolt11.decode(plain.pr);
  await fakes.settle('lnd', tag(zapInv, 'payment_hash'));
  await fakes.settle('lnbits', tag(plainInv, 'payment_hash'));

  const receipts = await eventually(() => {
    const got = relay.events().filter((e) => e.kind === 9735);
    return got.length ? got : null;
  }, 15000);
  assert.ok(receipts, 'a receipt reached the relay\n' + srv.out.stderr.slice(-2000));
  assert.equal(receipts.length, 1);
  const receipt = receipts[0];
  assert.ok(verifyEvent(receipt));
  assert.equal(receipt.pubkey, serverPk);
  assert.deepEqual(receipt.tags.map((x) => x[0]), ['p', 'P', 'bolt11', 'description']);
  assert.deepEqual(receipt.tags[0], ['p', alicePk]);
  assert.deepEqual(receipt.tags[1], ['P', zr.pubkey]);
  assert.equal(receipt.tags[2][1], zap.pr);
  const description = receipt.tags[3][1];
  assert.equal(sha256(description), tag(zapInv, 'purpose_commit_hash'));
  assert.equal(nip57.validateZapRequest(description), null);
  assert.deepEqual(JSON.parse(description).sig, zr.sig);
  assert.ok(await eventually(() => /ZAPPED/.test(srv.out.stderr), 10000), 'the watcher logs the published zap');
  // The plain payment's invoice committed to the metadata, not to any zap request.
  assert.notEqual(tag(plainInv, 'purpose_commit_hash'), tag(zapInv, 'purpose_commit_hash'));
});

test('refused and hostile zap requests', async (t) => {
  const { fakes, srv, relay, alicePk } = await setup(t);
  const count = async () => (await fakes.requests('lnd')).length;
  const before = await count();

  const forged = { ...zapRequest(alicePk, [relay.url]), content: 'changed after signing' };
  let out = JSON.parse(await callback(srv, 'alice', `amount=21000&nostr=${encodeURIComponent(JSON.stringify(forged))}`));
  assert.equal(out.status, 'ERROR');
  const noP = finalizeEvent({ kind: 9734, created_at: 1, content: '', tags: [['relays', relay.url], ['amount', '21000']] }, generateSecretKey());
  out = JSON.parse(await callback(srv, 'alice', `amount=21000&nostr=${encodeURIComponent(JSON.stringify(noP))}`));
  assert.equal(out.status, 'ERROR');
  assert.equal(await count(), before, 'no invoice is requested for a refused zap');

  // Not an event at all: an ordinary payment.
  out = JSON.parse(await callback(srv, 'alice', 'amount=21000&nostr=' + encodeURIComponent('[[[[')));
  assert.equal(out.status, 'OK');
  out = JSON.parse(await callback(srv, 'alice', 'amount=21000&nostr=' + '%5B'.repeat(100000)));
  assert.equal(out.status, 'OK');

  // Many relays, non-ws relays, a huge content: answered, server stays up.
  const many = Array.from({ length: 500 }, (_, i) => `wss://r${i}.invalid`);
  out = JSON.parse(await callback(srv, 'alice', `amount=21000&nostr=${encodeURIComponent(JSON.stringify(zapRequest(alicePk, [...many, 'http://x', 'file:///etc/passwd'])))}`));
  assert.equal(out.status, 'OK');
  const big = zapRequest(alicePk, [relay.url], { comment: 'z'.repeat(500000) });
  out = JSON.parse(await callback(srv, 'alice', `amount=21000&nostr=${encodeURIComponent(JSON.stringify(big))}`));
  assert.equal(out.status, 'OK');
  const r = await fetch(srv.url + '/static/style.css');
  assert.equal(r.status, 200);
});
