// Fake Lightning backends for tests: LND REST, LNbits, Sparko, Eclair and
// LNPay, each on its own loopback port, issuing REAL signed BOLT11 invoices
// (npm bolt11) for the requested amount and description (hash).
//
// Start:
//   node fake-backends.mjs [--cert cert.pem --key key.pem] [--network bitcoin|regtest]
// With --cert/--key every fake speaks HTTPS with that certificate; otherwise
// plain HTTP. --network picks the invoice prefix: lnbc (default) or lnbcrt.
// Prints one JSON line on stdout once listening:
//   {"lnd":P,"lnbits":P,"sparko":P,"eclair":P,"lnpay":P,"tls":bool,"nodeId":"02.."}
//
// Backend APIs (what the real services offer, reduced to what is used):
//   LND     POST /v1/invoices            JSON {value_msat, memo | description_hash (base64), private}
//                                        needs header Grpc-Metadata-Macaroon; unknown members → 400
//                                        → 200 {"r_hash","payment_request","add_index","payment_addr"}
//           GET  /v1/invoice/<hash hex>  → {"settled":bool,"state":"OPEN"|"SETTLED","r_hash",
//                                           "payment_request","value_msat","memo"}, and once settled
//                                           "r_preimage" (base64) and "settle_date" (Unix seconds, a
//                                           string); unknown hash → 404
//   LNbits  POST /api/v1/payments        JSON {amount (sat), out:false, memo | unhashed_description (hex
//                                        of the description bytes) | description_hash (hex)}
//                                        needs header X-Api-Key
//                                        → 201 {"payment_hash","payment_request","checking_id"}
//           GET  /api/v1/payments/<hash> → {"paid":bool,"preimage":...}; unknown hash → 404
//   Sparko  POST /rpc                    JSON-RPC {method, params}: "invoice" [msat,label,description],
//                                        "invoicewithdescriptionhash" [msat,label,hash hex]
//                                        → 200 {"bolt11","payment_hash","expires_at"};
//                                        other methods → 500 {"message","code":-32601,...}
//   Eclair  POST /createinvoice          form (multipart or urlencoded) amountMsat, description |
//                                        descriptionHash → 200 {"serialized",...}
//   LNPay   POST /v1/wallet/<key>/invoice JSON {memo, num_satoshis, description_hash (hex), ...}
//                                        needs header X-Api-Key → 201 {"payment_request","id",...}
//
// Control routes, on every port, acting on that port's fake:
//   GET  /__requests        JSON array of every API request, oldest first:
//                           {"method","path","headers":[[name,value],...] (as received),
//                            "body" (UTF-8 text),"bodyBase64" (exact bytes)}
//   GET  /__invoices        JSON array of issued invoices: {"payment_hash","bolt11",
//                           "msatoshi","description","description_hash"}
//   POST /__mode            JSON body, replaces the fake's behaviour:
//                             {}                          normal
//                             {"status":N,"body":"text"}  answer API calls with that status and body
//                             {"hang":true}               never answer API calls
//                             {"holdUntil":N}             hold API calls until N are waiting, then
//                                                         answer them all normally (back to {})
//                             {"noInvoice":true}          success answer without the invoice member
//                             {"bolt11Only":true}         LNbits: answer like LNbits 1.0-1.3
//                                                         ("bolt11" only, no "payment_request")
//   POST /__reset           forget the requests and go back to normal mode
//   POST /__settle/<hash>   mark the invoice with that payment hash paid (for every fake); a JSON
//                           body {"at":N} sets the settle time (Unix seconds; default now)
// Control requests are not recorded.
import http from 'node:http';
import https from 'node:https';
import fs from 'node:fs';
import crypto from 'node:crypto';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const bolt11 = require('bolt11');

const args = process.argv.slice(2);
const opt = (name) => { const i = args.indexOf(name); return i >= 0 ? args[i + 1] : undefined; };
const certFile = opt('--cert');
const keyFile = opt('--key');
const networkName = opt('--network') || 'bitcoin';
const NETWORKS = {
  bitcoin: { bech32: 'bc', pubKeyHash: 0x00, scriptHash: 0x05, validWitnessVersions: [0, 1] },
  regtest: { bech32: 'bcrt', pubKeyHash: 0x6f, scriptHash: 0xc4, validWitnessVersions: [0, 1] },
};
const network = NETWORKS[networkName];
if (!network) throw new Error('unknown network ' + networkName);

const nodeKey = crypto.randomBytes(32);
const ecdh = crypto.createECDH('secp256k1');
ecdh.setPrivateKey(nodeKey);
const nodeId = ecdh.getPublicKey('hex', 'compressed');

const invoices = new Map(); // payment hash → record
const settled = new Set();
const settleDates = new Map(); // payment hash → Unix seconds

// Issues a signed invoice. description or descriptionHash (hex) names tag d or h.
function issue(msatoshi, { description, descriptionHash }) {
  const preimage = crypto.randomBytes(32);
  const paymentHash = crypto.createHash('sha256').update(preimage).digest('hex');
  const tags = [
    { tagName: 'payment_hash', data: paymentHash },
    { tagName: 'payment_secret', data: crypto.randomBytes(32).toString('hex') },
    { tagName: 'expire_time', data: 3600 },
  ];
  if (descriptionHash !== undefined) tags.push({ tagName: 'purpose_commit_hash', data: descriptionHash });
  else tags.push({ tagName: 'description', data: description || '' });
  const data = { network, timestamp: Math.floor(Date.now() / 1000), tags };
  if (msatoshi > 0) data.millisatoshis = String(msatoshi);
  const signed = bolt11.sign(bolt11.encode(data), nodeKey.toString('hex'));
  const rec = {
    payment_hash: paymentHash,
    preimage: preimage.toString('hex'),
    bolt11: signed.paymentRequest,
    msatoshi,
    description: description ?? '',
    description_hash: descriptionHash ?? '',
  };
  invoices.set(paymentHash, rec);
  return rec;
}

const json = (res, status, obj) => {
  res.writeHead(status, { 'Content-Type': 'application/json' });
  res.end(JSON.stringify(obj));
};

function parseJson(text) {
  try { return JSON.parse(text); } catch { return undefined; }
}

// Form fields of a multipart/form-data or urlencoded body.
function parseForm(contentType, raw) {
  const fields = {};
  const m = /boundary=(?:"([^"]+)"|([^;]+))/i.exec(contentType || '');
  if (/multipart\/form-data/i.test(contentType || '') && m) {
    const boundary = '--' + (m[1] || m[2]);
    for (const part of raw.toString('latin1').split(boundary)) {
      const sep = part.indexOf('\r\n\r\n');
      if (sep < 0) continue;
      const head = part.slice(0, sep);
      const name = /name="([^"]*)"/i.exec(head);
      if (!name) continue;
      let value = part.slice(sep + 4);
      if (value.endsWith('\r\n')) value = value.slice(0, -2);
      fields[name[1]] = Buffer.from(value, 'latin1').toString('utf8');
    }
  } else {
    for (const [k, v] of new URLSearchParams(raw.toString('utf8'))) fields[k] = v;
  }
  return fields;
}

const api = {
  lnd(req, res, body, mode) {
    const path = req.url.split('?')[0];
    if (req.method === 'POST' && path === '/v1/invoices') {
      if (!req.headers['grpc-metadata-macaroon']) return json(res, 500, { code: 2, message: 'expected 1 macaroon, got 0', details: [] });
      const b = parseJson(body.toString('utf8'));
      if (!b || typeof b !== 'object') return json(res, 400, { code: 3, message: 'invalid JSON', details: [] });
      for (const k of Object.keys(b)) {
        if (!['value_msat', 'value', 'memo', 'description_hash', 'private', 'expiry'].includes(k)) {
          return json(res, 400, { code: 3, message: `unknown field "${k}"`, details: [] });
        }
      }
      const msat = Number(b.value_msat || 0) || Number(b.value || 0) * 1000;
      let opts = { description: b.memo || '' };
      if (b.description_hash) {
        const h = Buffer.from(b.description_hash, 'base64');
        if (h.length !== 32) return json(res, 500, { code: 2, message: `description hash is ${h.length} bytes, must be 32`, details: [] });
        opts = { descriptionHash: h.toString('hex') };
      }
      const rec = issue(msat, opts);
      const out = {
        r_hash: Buffer.from(rec.payment_hash, 'hex').toString('base64'),
        add_index: String(invoices.size),
        payment_addr: crypto.randomBytes(32).toString('base64'),
      };
      if (!mode.noInvoice) out.payment_request = rec.bolt11;
      return json(res, 200, out);
    }
    const m = /^\/v1\/invoice\/([0-9a-fA-F]*)$/.exec(path);
    if (req.method === 'GET' && m) {
      const rec = invoices.get(m[1].toLowerCase());
      if (!rec) return json(res, 404, { code: 5, message: 'unable to locate invoice', details: [] });
      const paid = settled.has(rec.payment_hash);
      const answer = {
        memo: rec.description, r_hash: Buffer.from(rec.payment_hash, 'hex').toString('base64'),
        value_msat: String(rec.msatoshi), settled: paid, state: paid ? 'SETTLED' : 'OPEN',
        payment_request: rec.bolt11,
      };
      if (paid) {
        answer.r_preimage = Buffer.from(rec.preimage, 'hex').toString('base64');
        answer.settle_date = String(settleDates.get(rec.payment_hash));
      }
      return json(res, 200, answer);
    }
    return json(res, 404, { code: 5, message: 'Not Found', details: [] });
  },

  lnbits(req, res, body, mode) {
    const path = req.url.split('?')[0];
    if (req.method === 'POST' && path === '/api/v1/payments') {
      if (!req.headers['x-api-key']) return json(res, 401, { detail: 'Missing user ID or access token.' });
      const b = parseJson(body.toString('utf8'));
      if (!b || b.out !== false) return json(res, 400, { detail: 'only invoice creation (out: false) is faked' });
      let opts;
      if (b.unhashed_description !== undefined) {
        if (!/^([0-9a-fA-F]{2})*$/.test(b.unhashed_description)) return json(res, 400, { detail: "'unhashed_description' must be a valid hex string" });
        opts = { descriptionHash: crypto.createHash('sha256').update(Buffer.from(b.unhashed_description, 'hex')).digest('hex') };
      } else if (b.description_hash) {
        opts = { descriptionHash: b.description_hash };
      } else {
        opts = { description: b.memo || '' };
      }
      const rec = issue(Math.trunc(Number(b.amount || 0)) * 1000, opts);
      if (mode.bolt11Only) {
        return json(res, 201, {
          checking_id: rec.payment_hash, payment_hash: rec.payment_hash, wallet_id: 'w', amount: rec.msatoshi,
          fee: 0, bolt11: rec.bolt11, status: 'pending', memo: rec.description, expiry: null,
        });
      }
      const out = { payment_hash: rec.payment_hash, checking_id: rec.payment_hash, lnurl_response: null };
      if (!mode.noInvoice) out.payment_request = rec.bolt11;
      return json(res, 201, out);
    }
    const m = /^\/api\/v1\/payments\/([0-9a-fA-F]*)$/.exec(path);
    if (req.method === 'GET' && m) {
      const rec = invoices.get(m[1].toLowerCase());
      if (!rec) return json(res, 404, { detail: 'Payment does not exist.' });
      const paid = settled.has(rec.payment_hash);
      return json(res, 200, paid ? { paid: true, preimage: rec.preimage } : { paid: false });
    }
    return json(res, 404, { detail: 'Not Found' });
  },

  sparko(req, res, body, mode) {
    if (req.method !== 'POST' || req.url.split('?')[0] !== '/rpc') return json(res, 404, {});
    const b = parseJson(body.toString('utf8'));
    if (!b) { res.writeHead(400); return res.end(); }
    const p = Array.isArray(b.params) ? b.params : [];
    let rec;
    if (b.method === 'invoice') rec = issue(Number(p[0] || 0), { description: String(p[2] ?? '') });
    else if (b.method === 'invoicewithdescriptionhash') rec = issue(Number(p[0] || 0), { descriptionHash: String(p[2] ?? '') });
    else return json(res, 500, { type: 'lightning', name: 'LightningError', message: `Unknown command '${b.method}'`, code: -32601, fullType: 'lightning', request: b });
    const out = { payment_hash: rec.payment_hash, expires_at: Math.floor(Date.now() / 1000) + 3600 };
    if (!mode.noInvoice) out.bolt11 = rec.bolt11;
    return json(res, 200, out);
  },

  eclair(req, res, body, mode) {
    if (req.method !== 'POST' || req.url.split('?')[0] !== '/createinvoice') return json(res, 404, { error: 'not found' });
    const f = parseForm(req.headers['content-type'], body);
    if ((f.description === undefined) === (f.descriptionHash === undefined)) {
      return json(res, 500, { error: 'API call failed: check logs for more details' });
    }
    const rec = issue(Number(f.amountMsat || 0), f.descriptionHash !== undefined ? { descriptionHash: f.descriptionHash } : { description: f.description });
    const out = { prefix: 'ln' + network.bech32, timestamp: Math.floor(Date.now() / 1000), nodeId };
    if (!mode.noInvoice) out.serialized = rec.bolt11;
    if (f.descriptionHash !== undefined) out.descriptionHash = f.descriptionHash; else out.description = f.description;
    out.paymentHash = rec.payment_hash;
    if (rec.msatoshi) out.amount = rec.msatoshi;
    return json(res, 200, out);
  },

  lnpay(req, res, body, mode) {
    const m = /^\/v1\/wallet\/([^/]+)\/invoice$/.exec(req.url.split('?')[0]);
    if (req.method !== 'POST' || !m) return json(res, 404, { name: 'Not Found Exception', message: 'The requested resource was not found.', code: 0, status: 404 });
    if (!req.headers['x-api-key']) return json(res, 401, { name: 'Unauthorized', message: 'Your request was made with invalid credentials.', code: 0, status: 401 });
    const b = parseJson(body.toString('utf8')) || {};
    const rec = issue(Math.trunc(Number(b.num_satoshis || 0)) * 1000,
      b.description_hash ? { descriptionHash: b.description_hash } : { description: b.memo || '' });
    const out = { id: 'lntx_' + rec.payment_hash.slice(0, 12), created_at: Math.floor(Date.now() / 1000), r_hash_decoded: rec.payment_hash,
      memo: b.memo ?? '', description_hash: b.description_hash ?? '', num_satoshis: rec.msatoshi / 1000, expiry: 86400, settled: 0 };
    if (!mode.noInvoice) out.payment_request = rec.bolt11;
    return json(res, 201, out);
  },
};

function makeServer(kind) {
  const state = { requests: [], mode: {}, held: [] };
  const handler = (req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      const body = Buffer.concat(chunks);
      const path = req.url.split('?')[0];
      if (path === '/__requests' && req.method === 'GET') return json(res, 200, state.requests);
      if (path === '/__invoices' && req.method === 'GET') return json(res, 200, [...invoices.values()].map(({ preimage, ...r }) => r));
      if (path === '/__reset' && req.method === 'POST') { state.requests = []; state.mode = {}; return json(res, 200, {}); }
      if (path === '/__mode' && req.method === 'POST') { state.mode = parseJson(body.toString('utf8')) || {}; return json(res, 200, state.mode); }
      if (path.startsWith('/__settle/') && req.method === 'POST') {
        const h = path.slice('/__settle/'.length).toLowerCase();
        settled.add(h);
        let at = Math.floor(Date.now() / 1000);
        const b = parseJson(body.toString('utf8')) || {};
        if (Number.isInteger(b.at)) at = b.at;
        settleDates.set(h, at);
        return json(res, 200, { settled: h, known: invoices.has(h) });
      }
      const headers = [];
      for (let i = 0; i < req.rawHeaders.length; i += 2) headers.push([req.rawHeaders[i], req.rawHeaders[i + 1]]);
      state.requests.push({ method: req.method, path: req.url, headers, body: body.toString('utf8'), bodyBase64: body.toString('base64') });
      const mode = state.mode;
      if (mode.hang) return; // never answered
      if (mode.holdUntil) {
        state.held.push(() => api[kind](req, res, body, {}));
        if (state.held.length >= mode.holdUntil) {
          const go = state.held;
          state.held = [];
          state.mode = {};
          go.forEach((f) => f());
        }
        return;
      }
      if (mode.status) {
        res.writeHead(mode.status, { 'Content-Type': 'application/json' });
        return res.end(mode.body ?? '');
      }
      try {
        api[kind](req, res, body, mode);
      } catch (e) {
        json(res, 500, { code: 2, message: String(e.message || e), error: String(e.message || e) });
      }
    });
  };
  const server = certFile
    ? https.createServer({ cert: fs.readFileSync(certFile), key: fs.readFileSync(keyFile) }, handler)
    : http.createServer(handler);
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server.address().port)));
}

const ports = {};
for (const kind of Object.keys(api)) ports[kind] = await makeServer(kind);
process.stdout.write(JSON.stringify({ ...ports, tls: !!certFile, nodeId }) + '\n');
