// Helpers of bench/hotpaths.sh.
//   node hotpaths-setup.mjs expect DIR USERS NOSTR_KEY_HEX
//        writes, for users u0000000.., the answers a correct server gives:
//        DIR/lnurlp/<name> (first stage) and DIR/nostr/<name>.json (NIP-05)
//   node hotpaths-setup.mjs register SERVER_URL USERS BACKEND_PORT
//        registers the users through the easy API (kind lnd on BACKEND_PORT)
//   node hotpaths-setup.mjs check OURS_URL NGINX_URL USERS
//        fetches a sample of users from both and exits 1 unless every body is byte-identical
// The expected answers are built here from the inputs alone, so the check
// also tests the server's answers, not only that nginx serves what it was given.
import crypto from 'node:crypto';
import { mkdirSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { createRequire } from 'node:module';

const require = createRequire(new URL('../tests/node/package.json', import.meta.url));
const { nip19 } = require('nostr-tools');

export const userName = (i) => 'u' + String(i).padStart(7, '0');
export const userKeyHex = (i) => crypto.createHash('sha256').update('hotpaths user ' + i).digest('hex');

// The x-only public key of a secp256k1 private key.
function xOnly(privHex) {
  const ecdh = crypto.createECDH('secp256k1');
  ecdh.setPrivateKey(Buffer.from(privHex, 'hex'));
  return ecdh.getPublicKey().subarray(1, 33).toString('hex');
}

function lnurlpBody(name, pubkey) {
  const metadata = JSON.stringify([['text/plain', `Pay to ${name}@localhost`], ['text/identifier', `${name}@localhost`]]);
  return JSON.stringify({
    status: 'OK', callback: `https://localhost/.well-known/lnurlp/${name}`, tag: 'payRequest',
    maxSendable: 1000000000, minSendable: 1000, metadata, commentAllowed: 2000, allowsNostr: true, nostrPubkey: pubkey,
  }) + '\n';
}

// The server names its relays (RELAYS of the benchmark's servers) for each key.
const nostrBody = (name, hex) => JSON.stringify({ names: { [name]: hex }, relays: { [hex]: ['ws://127.0.0.1:1'] } }) + '\n';

const agent = new http.Agent({ keepAlive: true, maxSockets: 64 });
function get(url, { method = 'GET', body, headers = {} } = {}) {
  return new Promise((resolve, reject) => {
    const req = http.request(url, { method, headers, agent }, (res) => {
      const chunks = [];
      res.on('data', (d) => chunks.push(d));
      res.on('end', () => resolve({ status: res.statusCode, body: Buffer.concat(chunks) }));
    });
    req.on('error', reject);
    if (body) req.write(body);
    req.end();
  });
}

async function pool(n, limit, fn) {
  let next = 0;
  await Promise.all(Array.from({ length: Math.min(limit, n) }, async () => { while (next < n) await fn(next++); }));
}

const [what, a, b, c] = process.argv.slice(2);
if (what === 'expect') {
  const users = Number(b);
  const pub = xOnly(c);
  mkdirSync(path.join(a, 'lnurlp'), { recursive: true });
  mkdirSync(path.join(a, 'nostr'), { recursive: true });
  for (let i = 0; i < users; i++) {
    writeFileSync(path.join(a, 'lnurlp', userName(i)), lnurlpBody(userName(i), pub));
    writeFileSync(path.join(a, 'nostr', userName(i) + '.json'), nostrBody(userName(i), userKeyHex(i)));
  }
} else if (what === 'register') {
  const users = Number(b);
  await pool(users, 32, async (i) => {
    const form = new URLSearchParams({
      name: userName(i), domain: 'localhost', kind: 'lnd', host: `http://127.0.0.1:${c}`, key: 'AAAA',
      npub: nip19.npubEncode(userKeyHex(i)),
    });
    const r = await get(`${a}/api/easy/`, {
      method: 'POST', body: form.toString(), headers: { 'Content-Type': 'application/x-www-form-urlencoded' },
    });
    if (r.status !== 201) throw new Error(`registration of ${userName(i)} failed: ${r.status} ${r.body}`);
  });
} else if (what === 'check') {
  const users = Number(c);
  const sample = [0, users - 1, ...Array.from({ length: 200 }, () => Math.floor(Math.random() * users))];
  let bad = 0;
  for (const i of sample) {
    for (const p of [`/.well-known/lnurlp/${userName(i)}`, `/.well-known/nostr.json?name=${userName(i)}`]) {
      const [x, y] = await Promise.all([get(a + p), get(b + p)]);
      if (x.status !== 200 || y.status !== 200 || !x.body.equals(y.body)) {
        if (bad++ < 3) console.error(`differs: ${p}\n  ours:  ${x.status} ${x.body}\n  nginx: ${y.status} ${y.body}`);
      }
    }
  }
  agent.destroy();
  if (bad) process.exit(1);
  console.log(`bodies byte-identical on ${sample.length} users x 2 paths`);
} else {
  console.error('usage: see the head of this file');
  process.exit(2);
}
agent.destroy();
