// A minimal LND REST backend for the watcher and isolation benchmarks.
//   POST /v1/invoices      → a real signed invoice committing to description_hash
//   GET  /v1/invoice/<h>   → {"settled":false}, the time of every query kept per hash
// Control: POST /__mode {"hangInvoices":bool,"hangStatus":bool}; GET /__stats.
// Prints {"port":N} once listening on 127.0.0.1.
import http from 'node:http';
import crypto from 'node:crypto';
import { createRequire } from 'node:module';

const require = createRequire(new URL('../tests/node/package.json', import.meta.url));
const bolt11 = require('bolt11');
const key = crypto.randomBytes(32).toString('hex');
const network = { bech32: 'bc', pubKeyHash: 0, scriptHash: 5, validWitnessVersions: [0, 1] };
let mode = {};
const polls = new Map(); // hash → [ms, ...]
let invoices = 0;

function stats() {
  const gaps = [];
  let queries = 0;
  for (const times of polls.values()) {
    queries += times.length;
    for (let i = 1; i < times.length; i++) gaps.push(times[i] - times[i - 1]);
  }
  gaps.sort((a, b) => a - b);
  const q = (f) => (gaps.length ? gaps[Math.min(gaps.length - 1, Math.floor(gaps.length * f))] : 0);
  const maxPolls = Math.max(0, ...[...polls.values()].map((t) => t.length));
  return { invoices, watches: polls.size, queries, maxPolls, medianMs: q(0.5), p90Ms: q(0.9), p99Ms: q(0.99) };
}

const server = http.createServer((req, res) => {
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', () => {
    const body = Buffer.concat(chunks).toString('utf8');
    const path = req.url.split('?')[0];
    const send = (obj) => { res.setHeader('Content-Type', 'application/json'); res.end(JSON.stringify(obj)); };
    if (path === '/__mode') { mode = JSON.parse(body || '{}'); return send(mode); }
    if (path === '/__stats') return send(stats());
    if (req.method === 'POST' && path === '/v1/invoices') {
      if (mode.hangInvoices) return;
      const b = JSON.parse(body || '{}');
      const hash = crypto.randomBytes(32).toString('hex');
      const tags = [{ tagName: 'payment_hash', data: hash }, { tagName: 'payment_secret', data: hash }];
      if (b.description_hash) tags.push({ tagName: 'purpose_commit_hash', data: Buffer.from(b.description_hash, 'base64').toString('hex') });
      else tags.push({ tagName: 'description', data: b.memo || '' });
      const data = { network, millisatoshis: String(b.value_msat || 1000), timestamp: Math.floor(Date.now() / 1000), tags };
      invoices++;
      return send({ payment_request: bolt11.sign(bolt11.encode(data), key).paymentRequest });
    }
    if (req.method === 'GET' && path.startsWith('/v1/invoice/')) {
      const h = path.slice('/v1/invoice/'.length);
      if (!polls.has(h)) polls.set(h, []);
      polls.get(h).push(performance.now());
      if (mode.hangStatus) return;
      return send({ settled: false });
    }
    res.statusCode = 404;
    res.end('{}');
  });
});
// More addresses (arguments, e.g. 127.1.0.1 127.1.0.2) serve the same on the same port.
server.listen(0, '127.0.0.1', async function () {
  const port = this.address().port;
  for (const host of process.argv.slice(2)) {
    await new Promise((ok, fail) => {
      const extra = http.createServer(server.listeners('request')[0]);
      extra.on('error', fail);
      extra.listen(port, host, ok);
    });
  }
  console.log(JSON.stringify({ port }));
});
