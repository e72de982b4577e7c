// The server driven by the client libraries that wallets and Nostr clients
// use: lnurl-pay and @getalby/lightning-tools for LNURL-pay, Lightning
// Addresses and verify, nostr-tools for zap requests, receipts and NIP-05.
// The libraries ask https://example.com; this process's fetch and axios
// requests for that origin are sent to the server under test instead.
import test from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import { createRequire } from 'node:module';
import { LightningAddress, Invoice } from '@getalby/lightning-tools';
import { requestPayServiceParams, requestInvoiceWithServiceParams, utils as lnurlUtils } from 'lnurl-pay';
import { finalizeEvent, generateSecretKey, getPublicKey, nip05, nip57, verifyEvent } from 'nostr-tools';
import { startServer, startFakeBackends, startRelay, eventually } from './lib.mjs';
import { startPostgres } from './pg.mjs';

const require = createRequire(import.meta.url);
const bolt11 = require('bolt11');

const ORIGIN = 'https://example.com';
let target = null;  // the server the libraries reach now
const realFetch = globalThis.fetch;
const toServer = (url) => (String(url).startsWith(ORIGIN) ? target.url + String(url).slice(ORIGIN.length) : String(url));
globalThis.fetch = (url, init) => realFetch(toServer(url instanceof Request ? url.url : url), init);
nip05.useFetchImplementation(globalThis.fetch);
// lnurl-pay's own GET (axios), with its own check of "ERROR" answers.
const fetchGet = ({ url, params }) => lnurlUtils.getJson({ url: toServer(url), params });

const serverKey = crypto.randomBytes(32).toString('hex');

async function setUp(t, env = {}) {
  const fakes = await startFakeBackends();
  t.after(() => fakes.stop());
  const srv = await startServer({ DOMAIN: 'example.com', NOSTR_PRIVATE_KEY: serverKey, NIP05: 'true', ...env });
  t.after(() => srv.stop());
  target = srv;
  return { fakes, srv };
}

async function claim(srv, body) {
  const r = await fetch(srv.url + '/api/v1/claim', {
    method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ domain: 'example.com', ...body }),
  });
  return { status: r.status, body: await r.json() };
}

async function lndUser(srv, fakes, name, extra = {}) {
  const r = await claim(srv, { name, kind: 'lnd', host: fakes.base('lnd'), key: 'deadbeef', ...extra });
  assert.equal(r.status, 201, JSON.stringify(r.body));
}

test('amounts: the announced range holds, and refusals reach the wallet with their reason', async (t) => {
  const { srv, fakes } = await setUp(t);
  await lndUser(srv, fakes, 'ranged', { minSendable: '5000', maxSendable: '5000000000' });
  const params = await requestPayServiceParams({ lnUrlOrAddress: 'ranged@example.com', fetchGet });
  assert.deepEqual([params.min, params.max], [5, 5000000]);

  // A wallet that sends less than announced is told why.
  await assert.rejects(
    requestInvoiceWithServiceParams({ params: { ...params, min: 1 }, tokens: 2, fetchGet }),
    { message: 'Amount out of bounds (min: 5 sat, max: 5000000 sat).' });
  // 2,000,000 sat lies inside the announced maximum.
  const big = await requestInvoiceWithServiceParams({ params, tokens: 2000000, validateInvoice: true, fetchGet });
  assert.equal(big.hasValidAmount, true);
  assert.equal(big.hasValidDescriptionHash, true);
});

test('a comment is counted in characters', async (t) => {
  const { srv, fakes } = await setUp(t);
  await lndUser(srv, fakes, 'alice');
  const params = await requestPayServiceParams({ lnUrlOrAddress: 'alice@example.com', fetchGet });
  assert.equal(params.commentAllowed, 2000);
  const comment = 'é'.repeat(1001);  // 1001 characters, 2002 bytes
  const paid = await requestInvoiceWithServiceParams({ params, tokens: 21, comment, validateInvoice: true, fetchGet });
  assert.equal(paid.hasValidDescriptionHash, true);
  await assert.rejects(
    requestInvoiceWithServiceParams({ params: { ...params, commentAllowed: 5000 }, tokens: 21, comment: 'é'.repeat(2001), fetchGet }),
    { message: 'Comment is too long (max 2000 characters)' });
});

test('a sub-address pays, and identifies, its user', async (t) => {
  const { srv, fakes } = await setUp(t);
  const sk = generateSecretKey();
  await lndUser(srv, fakes, 'alice', { npub: getPublicKey(sk) });
  const ln = new LightningAddress('alice+tips@example.com', { proxy: false });
  await ln.fetch();
  assert.equal(ln.lnurlpData.identifier, 'alice+tips@example.com');
  assert.equal(ln.lnurlpData.callback, 'https://example.com/.well-known/lnurlp/alice+tips');
  const inv = await ln.requestInvoice({ satoshi: 21 });
  assert.equal(inv.satoshi, 21);
  assert.equal((await fakes.invoices('lnd')).at(-1).payment_hash, inv.paymentHash);
  // NIP-05 through nostr-tools, which also reads the relays member.
  const profile = await nip05.queryProfile('alice+tips@example.com');
  assert.deepEqual(profile, { pubkey: getPublicKey(sk), relays: ['ws://127.0.0.1:1'] });
});

test('NIP-05 answers every origin, HEAD included, and a name without key is unknown', async (t) => {
  const { srv, fakes } = await setUp(t);
  const sk = generateSecretKey();
  await lndUser(srv, fakes, 'bob', { npub: getPublicKey(sk) });
  await lndUser(srv, fakes, 'carol');
  const cases = [
    { method: 'GET', name: 'bob', status: 200, body: `{"names":{"bob":"${getPublicKey(sk)}"},"relays":{"${getPublicKey(sk)}":["ws://127.0.0.1:1"]}}\n` },
    { method: 'HEAD', name: 'bob', status: 200, body: '' },
    { method: 'GET', name: 'carol', status: 404, body: '{"error": "failed to get name carol@example.com"}\n' },
    { method: 'GET', name: 'nobody', status: 404, body: '{"error": "failed to get name nobody@example.com"}\n' },
  ];
  for (const c of cases) {
    const r = await realFetch(`${srv.url}/.well-known/nostr.json?name=${c.name}`, { method: c.method });
    assert.deepEqual([r.status, r.headers.get('access-control-allow-origin'), await r.text()], [c.status, '*', c.body], `${c.method} ${c.name}`);
  }
  assert.equal(await nip05.queryProfile('carol@example.com'), null);
});

test('zap requests: the rules a server must keep, and a receipt that copies the a tag and is dated at payment', async (t) => {
  const relay = await startRelay();
  t.after(() => relay.stop());
  const { srv, fakes } = await setUp(t, { RELAYS: relay.url });
  const recipient = generateSecretKey();
  await lndUser(srv, fakes, 'dave', { npub: getPublicKey(recipient) });
  const ln = new LightningAddress('dave@example.com', { proxy: false });
  await ln.fetch();
  const sender = generateSecretKey();
  const pk = getPublicKey(recipient);
  const zap = (tags) => finalizeEvent({ kind: 9734, created_at: Math.floor(Date.now() / 1000), content: '', tags: [['relays', relay.url], ...tags] }, sender);
  const callback = async (event, msat) => {
    const u = new URL(ln.lnurlpData.callback);
    u.searchParams.set('amount', String(msat));
    u.searchParams.set('nostr', JSON.stringify(event));
    return (await fetch(u)).json();
  };
  const article = `30023:${pk}:my-article`;
  const refused = [
    { tags: [['p', pk], ['amount', '1000']], msat: 21000, reason: 'invalid zap request: its amount tag must equal the amount parameter' },
    { tags: [['p', pk], ['p', pk]], msat: 21000, reason: 'invalid zap request: it must have only one p tag' },
    { tags: [['p', pk], ['e', 'a'.repeat(64)], ['e', 'b'.repeat(64)]], msat: 21000, reason: 'invalid zap request: it must have at most one e tag' },
    { tags: [['p', pk], ['a', 'not-a-coordinate']], msat: 21000, reason: 'invalid zap request: its a tag must be an event coordinate' },
  ];
  for (const c of refused) {
    assert.deepEqual(await callback(zap(c.tags), c.msat), { status: 'ERROR', reason: c.reason }, c.reason);
  }
  assert.equal((await fakes.invoices('lnd')).length, 1, 'only the registration invoice was issued');

  // nostr-tools' own zap request for an article, paid an hour after it was issued.
  const post = finalizeEvent({ kind: 30023, created_at: Math.floor(Date.now() / 1000), content: 'text', tags: [['d', 'my-article']] }, recipient);
  const signed = finalizeEvent(nip57.makeZapRequest({ pubkey: pk, event: post, amount: 21000, comment: 'great', relays: [relay.url] }), sender);
  assert.equal(nip57.validateZapRequest(JSON.stringify(signed)), null);
  const answer = await callback(signed, 21000);
  assert.equal(answer.status, 'OK');
  const hash = bolt11.decode(answer.pr).tags.find((x) => x.tagName === 'payment_hash').data;
  const paidAt = Math.floor(Date.now() / 1000) + 3600;
  await fakes.settle('lnd', hash, paidAt);
  const receipt = await eventually(() => relay.events().find((e) => e.kind === 9735));
  assert.ok(receipt, 'the receipt reached the relay');
  assert.equal(verifyEvent(receipt), true);
  assert.equal(receipt.created_at, paidAt);
  assert.deepEqual(receipt.tags.find((x) => x[0] === 'a'), ['a', article]);
  assert.equal(nip57.getSatoshisAmountFromBolt11(receipt.tags.find((x) => x[0] === 'bolt11')[1]), 21);
});

test('verify: an issued invoice reports its payment and preimage', async (t) => {
  const { srv, fakes } = await setUp(t);
  await lndUser(srv, fakes, 'erin');
  const ln = new LightningAddress('erin@example.com', { proxy: false });
  await ln.fetch();
  const inv = await ln.requestInvoice({ satoshi: 50 });
  assert.equal(inv.verify, `https://example.com/.well-known/lnurlp/erin/verify/${inv.paymentHash}`);
  assert.equal(await inv.isPaid(), false);
  await fakes.settle('lnd', inv.paymentHash);
  assert.equal(await eventually(() => inv.isPaid()), true);
  assert.equal(inv.validatePreimage(inv.preimage), true);
  const unknown = await fetch(`${ORIGIN}/.well-known/lnurlp/erin/verify/${'0'.repeat(64)}`);
  assert.deepEqual(await unknown.json(), { status: 'ERROR', reason: 'Not found' });
});

test('names wallets can pay: new registrations refused, nothing stored', async (t) => {
  const { srv, fakes } = await setUp(t);
  const refused = ['Bad Name!', 'eve\r\nforged', 'eve\u0000x', 'ｅｖｅ', 'e\u0301ve', 'eve+tips', 'x'.repeat(65), ''];
  for (const name of refused) {
    const r = await claim(srv, { name, kind: 'lnd', host: fakes.base('lnd'), key: 'deadbeef' });
    assert.equal(r.status, 400, JSON.stringify(name));
    assert.equal(r.body.message, 'could not register name: invalid name: use 1 to 64 of a-z 0-9 - _ .', JSON.stringify(name));
  }
  await lndUser(srv, fakes, 'Eve.Smith_1-x');
  assert.equal(lnurlUtils.isLightningAddress('eve.smith_1-x@example.com'), true);
  const params = await requestPayServiceParams({ lnUrlOrAddress: 'eve.smith_1-x@example.com', fetchGet });
  assert.equal(params.callback, 'https://example.com/.well-known/lnurlp/eve.smith_1-x');
  assert.equal((await fakes.invoices('lnd')).length, 1, 'only the one registration asked the backend');
});

test('verify on two instances sharing PostgreSQL, and after a restart', async (t) => {
  const pg = await startPostgres();
  t.after(() => pg.destroy());
  const url = pg.url(pg.createDatabase());
  const fakes = await startFakeBackends();
  t.after(() => fakes.stop());
  const env = { DOMAIN: 'example.com', STORE_URL: url };
  const a = await startServer(env);
  t.after(() => a.stop());
  const b = await startServer(env);
  t.after(() => b.stop());
  target = a;
  await lndUser(a, fakes, 'frank');
  const ln = new LightningAddress('frank@example.com', { proxy: false });
  await ln.fetch();
  const inv = await ln.requestInvoice({ satoshi: 10 });
  target = b;
  assert.equal(await inv.isPaid(), false);
  await fakes.settle('lnd', inv.paymentHash);
  assert.equal(await eventually(() => inv.isPaid()), true);
  await a.stop();
  await b.stop();
  const c = await startServer(env);
  t.after(() => c.stop());
  target = c;
  const again = new Invoice({ pr: inv.paymentRequest, verify: inv.verify });
  assert.equal(await again.isPaid(), true);
  assert.equal(again.validatePreimage(again.preimage), true);
});
