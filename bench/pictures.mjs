// Registrations whose Nostr profile picture never ends: N registrations
// (default 300) sent at once, each with a key whose kind-0 profile (on the
// operator's relay) names a picture that answers "image/png" and sends
// bytes forever. Prints how many were answered (all of them), and the
// server's peak RSS (at most 400 MB), threads and descriptors.
// HARROWGAP_BIN picks the binary.
//   node bench/pictures.mjs [N]
import './bin.mjs';
import http from 'node:http';
import fs from 'node:fs';
import path from 'node:path';
import { createRequire } from 'node:module';
import { startServer, startFakeBackends, startRelay, tempDir } from '../tests/node/e2e/lib.mjs';
import { request } from './request.mjs';
import { sampler } from './sample.mjs';

const require = createRequire(new URL('../tests/node/package.json', import.meta.url));
const { generateSecretKey, getPublicKey, finalizeEvent, nip19 } = require('nostr-tools');
const n = Number(process.argv[2] || 300);

// The endless picture: a PNG signature, then zeros for as long as the
// client reads.
const chunk = Buffer.alloc(64 * 1024);
const endless = http.createServer((req, res) => {
  res.writeHead(200, { 'Content-Type': 'image/png' });
  res.write(Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]));
  const more = () => { while (res.write(chunk)); };
  res.on('drain', more);
  res.on('error', () => {});
  req.socket.on('error', () => {});
  more();
});
await new Promise((r) => endless.listen(0, '127.0.0.1', r));
const pictureUrl = `http://127.0.0.1:${endless.address().port}/endless.png`;

const dir = tempDir('hg-bench-pic-');
const sk = generateSecretKey();
const profile = finalizeEvent({ kind: 0, created_at: Math.floor(Date.now() / 1000), tags: [], content: JSON.stringify({ name: 'x', picture: pictureUrl }) }, sk);
fs.writeFileSync(path.join(dir, 'seed.json'), JSON.stringify([profile]));
const relay = await startRelay([`--seed-file=${path.join(dir, 'seed.json')}`]);
const fakes = await startFakeBackends();
const srv = await startServer({ GET_NOSTR_PROFILE: 'true', RELAYS: relay.url });
const sample = sampler(srv.proc.pid);
try {
  const npub = nip19.npubEncode(getPublicKey(sk));
  const agent = new http.Agent({ keepAlive: false, maxSockets: Infinity });
  sample.start();
  const t0 = performance.now();
  const results = await Promise.all(Array.from({ length: n }, (_, i) => {
    const body = new URLSearchParams({ name: 'pic' + i, domain: 'localhost', kind: 'lnd', host: fakes.base('lnd'), key: 'ab', npub }).toString();
    return request(srv.url + '/api/easy/', { method: 'POST', body, via: agent, timeout: 120000,
      headers: { 'Content-Type': 'application/x-www-form-urlencoded', 'Content-Length': Buffer.byteLength(body) } });
  }));
  const seconds = ((performance.now() - t0) / 1000).toFixed(1);
  const peak = sample.stop();
  const answered = results.filter((x) => x.status === 201).length;
  const others = results.filter((x) => x.status !== 201).map((x) => x.status + ' ' + x.body.slice(0, 80));
  console.log(`registrations ${n} with an endless picture: answered 201 ${answered}/${n} in ${seconds} s; ` +
    `server peak RSS ${peak.rssMb} MB (target <= 400), threads ${peak.threads}, descriptors ${peak.fds}`);
  if (others.length) console.log('  not 201: ' + [...new Set(others)].slice(0, 3).join(' | '));
} finally {
  sample.stop();
  await srv.stop();
  fakes.stop();
  relay.stop();
  endless.closeAllConnections();
  endless.close();
  fs.rmSync(dir, { recursive: true, force: true });
}
