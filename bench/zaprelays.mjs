// Zaps naming silent relays: N paid zaps (default 20), each zap request
// naming R relays (default 50) that accept connections and never answer.
// Prints, for the operator's own relay (RELAYS), the delay from each
// payment to its receipt there (every one within 10 s), and the server's
// peak descriptors (at most 300), threads and RSS while the receipts go out.
// HARROWGAP_BIN picks the binary.
//   node bench/zaprelays.mjs [N] [R]
import './bin.mjs';
import net from 'node:net';
import { createRequire } from 'node:module';
import { startServer, startFakeBackends, startRelay, postForm } from '../tests/node/e2e/lib.mjs';
import { sampler } from './sample.mjs';

const require = createRequire(new URL('../tests/node/package.json', import.meta.url));
const { generateSecretKey, getPublicKey, finalizeEvent, nip19, nip57 } = require('nostr-tools');
const bolt11 = require('bolt11');
const zaps = Number(process.argv[2] || 20);
const silentCount = Number(process.argv[3] || 50);

// Relays that take the connection and then say nothing.
const silent = [];
for (let i = 0; i < silentCount; i++) {
  const held = [];
  const s = net.createServer((c) => { held.push(c); c.on('error', () => {}); });
  await new Promise((r) => s.listen(0, '127.0.0.1', r));
  silent.push({ server: s, held, url: `ws://127.0.0.1:${s.address().port}` });
}

const relay = await startRelay();
const fakes = await startFakeBackends();
const srv = await startServer({ NOSTR_PRIVATE_KEY: nip19.nsecEncode(generateSecretKey()), RELAYS: relay.url });
const sample = sampler(srv.proc.pid);
try {
  const alicePk = getPublicKey(generateSecretKey());
  const r = await postForm(srv.url + '/api/easy/', { name: 'alice', domain: 'localhost', kind: 'lnd', host: fakes.base('lnd'), key: 'ab', npub: nip19.npubEncode(alicePk) });
  if (r.status !== 201) throw new Error('registration failed: ' + (await r.text()));

  const invoices = [];
  for (let i = 0; i < zaps; i++) {
    const zr = finalizeEvent(nip57.makeZapRequest({ pubkey: alicePk, amount: 21000, relays: silent.map((s) => s.url), comment: 'z' + i }), generateSecretKey());
    const q = `amount=21000&nostr=${encodeURIComponent(JSON.stringify(zr))}`;
    const body = JSON.parse(await fetch(`${srv.url}/.well-known/lnurlp/alice?${q}`).then((x) => x.text()));
    if (body.status !== 'OK') throw new Error('callback failed: ' + JSON.stringify(body));
    invoices.push(body.pr);
  }

  sample.start();
  const paidAt = new Map();
  await Promise.all(invoices.map(async (pr) => {
    const hash = bolt11.decode(pr).tags.find((x) => x.tagName === 'payment_hash').data;
    paidAt.set(pr, performance.now());
    await fakes.settle('lnd', hash);
  }));
  const seenAt = new Map();
  const deadline = performance.now() + 60000;
  while (seenAt.size < zaps && performance.now() < deadline) {
    for (const e of relay.events()) {
      if (e.kind !== 9735) continue;
      const pr = e.tags.find((x) => x[0] === 'bolt11')?.[1];
      if (paidAt.has(pr) && !seenAt.has(pr)) seenAt.set(pr, performance.now());
    }
    await new Promise((res) => setTimeout(res, 20));
  }
  // The silent relays' connections run out their time-outs meanwhile.
  await new Promise((res) => setTimeout(res, 12000));
  const peak = sample.stop();
  const delays = [...seenAt].map(([pr, t]) => (t - paidAt.get(pr)) / 1000).sort((a, b) => a - b);
  const worst = delays.length ? delays[delays.length - 1].toFixed(2) : '-';
  console.log(`zaps ${zaps} x ${silentCount} silent relays: receipts on the operator's relay ${seenAt.size}/${zaps}, ` +
    `slowest ${worst} s after payment (target <= 10 s); server peak descriptors ${peak.fds} (target <= 300), ` +
    `threads ${peak.threads}, RSS ${peak.rssMb} MB`);
} finally {
  sample.stop();
  await srv.stop();
  fakes.stop();
  relay.stop();
  for (const s of silent) { for (const c of s.held) c.destroy(); s.server.close(); }
}
