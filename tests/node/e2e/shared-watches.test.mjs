// Payment watches of several instances on one PostgreSQL store: each watch
// is run by the one instance holding its lease; when that instance dies,
// another takes the watch over, and a paid zap gets exactly one receipt.
// A real PostgreSQL server, two instances of the built binary, the fake LND
// and a real relay; receipts are checked with nostr-tools.
import test from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { startServer, startFakeBackends, startRelay, postForm, eventually } from './lib.mjs';
import { startPostgres } from './pg.mjs';

const require = createRequire(import.meta.url);
const bolt11 = require('bolt11');
const { generateSecretKey, getPublicKey, finalizeEvent, verifyEvent, nip19, nip57 } = await import('nostr-tools');

const pg = await startPostgres();
test.after(() => pg.destroy());

const exited = (proc) => new Promise((r) => proc.exitCode !== null ? r(proc.exitCode) : proc.on('exit', (code, sig) => r(code ?? sig)));
const hashOf = (pr) => bolt11.decode(pr).tags.find((x) => x.tagName === 'payment_hash').data;
const storedWatches = (url) => Number(pg.psql('SELECT count(*) FROM harrowgap_watches', url.split('/').at(-1)).trim());
// The lease of the one stored watch (Unix milliseconds).
const storedLease = (url) => Number(pg.psql("SELECT convert_from(v, 'UTF8')::json->>'lease' FROM harrowgap_watches", url.split('/').at(-1)).trim());

// Short leases, renewed and scanned for often, so that a takeover comes
// within a second.
const kLeaseMs = 600;
const kTiming = { WATCH_LEASE_MS: String(kLeaseMs), WATCH_RENEW_MS: '100', WATCH_SCAN_MS: '100' };

// Instances on a fresh database, the fake LND, a relay, and alice
// registered through the first instance.
async function instances(t, n) {
  const relay = await startRelay();
  t.after(() => relay.stop());
  const fakes = await startFakeBackends();
  t.after(() => fakes.stop());
  const url = pg.url(pg.createDatabase());
  const env = { STORE_URL: url, NOSTR_PRIVATE_KEY: nip19.nsecEncode(generateSecretKey()), RELAYS: relay.url, ...kTiming };
  const servers = [];
  for (let i = 0; i < n; i++) {
    const srv = await startServer(env);
    t.after(() => srv.stop());
    servers.push(srv);
  }
  const a = servers[0];
  const aliceSk = generateSecretKey();
  const alicePk = getPublicKey(aliceSk);
  const r = await postForm(a.url + '/api/easy/', { name: 'alice', domain: 'localhost', kind: 'lnd', host: fakes.base('lnd'), key: 'ab', npub: nip19.npubEncode(alicePk) });
  assert.equal(r.status, 201, await r.clone().text());
  const zapInvoice = async (srv) => {
    const zr = finalizeEvent(nip57.makeZapRequest({ pubkey: alicePk, amount: 21000, relays: [relay.url], comment: '' }), generateSecretKey());
    const out = JSON.parse(await fetch(`${srv.url}/.well-known/lnurlp/alice?amount=21000&nostr=${encodeURIComponent(JSON.stringify(zr))}`).then((x) => x.text()));
    assert.equal(out.status, 'OK');
    return out.pr;
  };
  const receipts = () => relay.events().filter((e) => e.kind === 9735);
  return { servers, fakes, url, zapInvoice, receipts };
}

function assertOneValidReceipt(receipts, pr) {
  assert.equal(receipts.length, 1, JSON.stringify(receipts));
  assert.ok(verifyEvent(receipts[0]));
  assert.equal(receipts[0].tags.find((x) => x[0] === 'bolt11')[1], pr);
  assert.equal(nip57.validateZapRequest(receipts[0].tags.find((x) => x[0] === 'description')[1]), null);
}

test('the owner of a watch killed, one of the other instances takes it over and publishes the one receipt', async (t) => {
  const { servers: [a, ...others], fakes, url, zapInvoice, receipts } = await instances(t, 3);
  const pr = await zapInvoice(a);
  assert.equal(storedWatches(url), 1);
  a.proc.kill('SIGKILL');
  await exited(a.proc);
  await fakes.settle('lnd', hashOf(pr));

  const zapped = () => others.filter((s) => /ZAPPED/.test(s.out.stderr));
  assert.ok(await eventually(() => zapped().length > 0, 15000), 'another instance publishes\n' + others.map((s) => s.out.stderr.slice(-1500)).join('\n'));
  // The watch ended where it was taken over: its record is gone.
  assert.ok(await eventually(() => storedWatches(url) === 0, 5000));
  const takers = others.filter((s) => s.out.stderr.includes(`took a watch over "payment hash"=${hashOf(pr)}`));
  assert.equal(takers.length, 1);
  assert.equal(zapped().length, 1);
  assert.equal(zapped()[0], takers[0]);
  const b = takers[0];
  assertOneValidReceipt(receipts(), pr);
  // The watches are in a table of their own: the user list never sees them.
  assert.equal(await fetch(b.url + '/api/listUsers/').then((r) => r.text()), 'alice@localhost\n');
});

test('while its owner renews the lease, the other instance leaves the watch alone', async (t) => {
  const { servers: [a, b], fakes, url, zapInvoice, receipts } = await instances(t, 2);
  const pr = await zapInvoice(a);
  // Until the owner has renewed the lease for one and a half leases past
  // the first: longer than a lease, with several takeover scans of the
  // other instance, so that only the renewals kept the watch with its owner.
  const first = storedLease(url);
  assert.ok(first > 0);
  assert.ok(await eventually(() => storedLease(url) >= first + 1.5 * kLeaseMs, 10000, 20), String(storedLease(url)));
  await fakes.settle('lnd', hashOf(pr));
  assert.ok(await eventually(() => /ZAPPED/.test(a.out.stderr), 10000), a.out.stderr.slice(-2000));
  assert.ok(await eventually(() => storedWatches(url) === 0, 5000));
  assert.ok(!b.out.stderr.includes('took a watch over'), b.out.stderr.slice(-2000));
  assert.ok(!b.out.stderr.includes('ZAPPED'));
  assertOneValidReceipt(receipts(), pr);
});
