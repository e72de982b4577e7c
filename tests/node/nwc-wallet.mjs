// A Nostr Wallet Connect wallet service for tests, built from nostr-tools'
// NIP-47 (connection string), NIP-44 v2 and NIP-04 helpers, talking over
// real relays and issuing REAL signed BOLT11 invoices (npm bolt11).
//
// Start:
//   node nwc-wallet.mjs --relay=ws://127.0.0.1:P [--relay=...] [--offer=nip44|nip04|none]
//                       [--uri-relay=URL ...]
//   --offer   what the info event (kind 13194) offers: nip44 (default):
//             ["encryption","nip44_v2 nip04"] and ["notifications","payment_received"];
//             nip04: ["encryption","nip04"] and the notifications tag; none: no tag at all.
//   --uri-relay  relays written into the connection URI instead of --relay
//             (a relay the server reaches but the wallet does not use).
// Prints one JSON line on stdout once the info event is accepted:
//   {"uri":"nostr+walletconnect://...","port":P,"wallet":"<hex>","client":"<hex>","secret":"<hex>"}
//
// Requests (kind 23194, p-tagged to the wallet, signed by the client key)
// are opened with the scheme of their "encryption" tag (nip44_v2, else
// NIP-04) and answered (kind 23195, ["p",client], ["e",request id]) with the
// same scheme:
//   make_invoice {amount, description | description_hash, expiry} → the invoice
//   lookup_invoice {payment_hash} → {state "pending"|"settled", settled_at, preimage, ...}
//
// Control routes (HTTP on 127.0.0.1:port):
//   GET  /__requests   JSON array of every request: {"id","kind","tags","encryption","body" (decrypted JSON),
//                      "event" (as the relay delivered it)}
//   GET  /__answers    JSON array of every event the wallet published (info, answers, notifications)
//   GET  /__invoices   JSON array {"payment_hash","bolt11","preimage","msatoshi","description","description_hash"}
//   POST /__mode       JSON body, replaces the behaviour:
//                        {}                            normal
//                        {"error":{"code","message"}}  answer every request with that error
//                        {"silent":true}               never answer
//                        {"garbage":true}              answer with content that decrypts to nothing
//                        {"impostor":true}             first answer from another key (same e tag), then normally
//                        {"holdFor":N}                 answer after N ms
//                        {"lookupPending":true}        lookup_invoice always says pending
//   POST /__settle/<hash>  mark paid; a payment_received notification goes out when offered
import http from 'node:http';
import crypto from 'node:crypto';
import { createRequire } from 'node:module';
import WebSocket from 'ws';
import { finalizeEvent, generateSecretKey, getPublicKey, verifyEvent } from 'nostr-tools/pure';
import { nip04, nip44, nip47 } from 'nostr-tools';
import { bytesToHex, hexToBytes } from 'nostr-tools/utils';

const require = createRequire(import.meta.url);
const bolt11 = require('bolt11');

const args = process.argv.slice(2);
const all = (name) => args.filter((a) => a.startsWith(`--${name}=`)).map((a) => a.slice(name.length + 3));
const relays = all('relay');
const uriRelays = all('uri-relay').length ? all('uri-relay') : relays;
const offer = all('offer')[0] ?? 'nip44';

const walletKey = generateSecretKey();
const walletPub = getPublicKey(walletKey);
const clientSecret = bytesToHex(generateSecretKey());
const uri = `nostr+walletconnect://${walletPub}?` +
  uriRelays.map((r) => `relay=${encodeURIComponent(r)}`).join('&') + `&secret=${clientSecret}&lud16=test%40example.com`;
const conn = nip47.parseConnectionString(uri);
const clientPub = getPublicKey(hexToBytes(conn.secret));
const nodeKey = crypto.randomBytes(32);

let mode = {};
const requests = [];
const published = [];
const invoices = new Map();

function issue(msatoshi, { description, descriptionHash, expiry }) {
  const preimage = crypto.randomBytes(32);
  const paymentHash = crypto.createHash('sha256').update(preimage).digest('hex');
  const tags = [
    { tagName: 'payment_hash', data: paymentHash },
    { tagName: 'payment_secret', data: crypto.randomBytes(32).toString('hex') },
    { tagName: 'expire_time', data: expiry ?? 3600 },
  ];
  if (descriptionHash !== undefined) tags.push({ tagName: 'purpose_commit_hash', data: descriptionHash });
  else tags.push({ tagName: 'description', data: description || '' });
  const data = { timestamp: Math.floor(Date.now() / 1000), tags, millisatoshis: String(msatoshi) };
  const signed = bolt11.sign(bolt11.encode(data), nodeKey.toString('hex'));
  const rec = {
    payment_hash: paymentHash, bolt11: signed.paymentRequest, preimage: preimage.toString('hex'), msatoshi,
    description: description ?? '', description_hash: descriptionHash ?? '',
    created_at: Math.floor(Date.now() / 1000), settled_at: null,
  };
  invoices.set(paymentHash, rec);
  return rec;
}

const seal = (text, scheme, key = walletKey) => scheme === 'nip44'
  ? nip44.encrypt(text, nip44.getConversationKey(key, clientPub))
  : nip04.encrypt(key, clientPub, text);
const open = (content, scheme) => scheme === 'nip44'
  ? nip44.decrypt(content, nip44.getConversationKey(walletKey, clientPub))
  : nip04.decrypt(walletKey, clientPub, content);

const sockets = relays.map((url) => new WebSocket(url));
function broadcast(event) {
  published.push(event);
  for (const ws of sockets) if (ws.readyState === WebSocket.OPEN) ws.send(JSON.stringify(['EVENT', event]));
}

function sign(kind, tags, content, key = walletKey) {
  return finalizeEvent({ kind, created_at: Math.floor(Date.now() / 1000), tags, content }, key);
}

function invoiceResult(rec) {
  const r = {
    type: 'incoming', state: rec.settled_at ? 'settled' : 'pending', invoice: rec.bolt11,
    description: rec.description, description_hash: rec.description_hash, payment_hash: rec.payment_hash,
    amount: rec.msatoshi, fees_paid: 0, created_at: rec.created_at, expires_at: rec.created_at + 3600,
  };
  if (rec.settled_at) { r.settled_at = rec.settled_at; r.preimage = rec.preimage; }
  return r;
}

function answerBody(method, params) {
  if (mode.error) return { result_type: method, error: mode.error, result: null };
  if (method === 'make_invoice') {
    const rec = issue(params.amount, {
      description: params.description_hash === undefined ? params.description : undefined,
      descriptionHash: params.description_hash, expiry: params.expiry,
    });
    return { result_type: method, error: null, result: invoiceResult(rec) };
  }
  if (method === 'lookup_invoice') {
    const rec = invoices.get(params.payment_hash);
    if (!rec) return { result_type: method, error: { code: 'NOT_FOUND', message: 'no such invoice' }, result: null };
    if (mode.lookupPending) return { result_type: method, error: null, result: { ...invoiceResult(rec), state: 'pending' } };
    return { result_type: method, error: null, result: invoiceResult(rec) };
  }
  return { result_type: method, error: { code: 'NOT_IMPLEMENTED', message: `${method} is not offered` }, result: null };
}

const seen = new Set();
function onRequest(event) {
  if (seen.has(event.id) || !verifyEvent(event)) return;
  seen.add(event.id);
  const encTag = event.tags.find((t) => t[0] === 'encryption');
  const scheme = encTag && encTag[1] === 'nip44_v2' ? 'nip44' : 'nip04';
  let body;
  try { body = JSON.parse(open(event.content, scheme)); } catch { return; }
  requests.push({ id: event.id, kind: event.kind, tags: event.tags, encryption: scheme, body, event });
  if (mode.silent) return;
  const reply = () => {
    const tags = [['p', event.pubkey], ['e', event.id]];
    if (mode.impostor) {
      const other = generateSecretKey();
      broadcast(sign(23195, tags, seal(JSON.stringify({ result_type: body.method, error: null,
        result: { invoice: 'lnbc1impostor' } }), scheme, other), other));
    }
    const content = mode.garbage ? 'not an encrypted payload at all, not base64 either!!'.repeat(3)
      : seal(JSON.stringify(answerBody(body.method, body.params ?? {})), scheme);
    broadcast(sign(23195, tags, content));
  };
  if (mode.holdFor) setTimeout(reply, mode.holdFor); else reply();
}

function infoEvent() {
  const tags = [];
  if (offer === 'nip44') tags.push(['encryption', 'nip44_v2 nip04'], ['notifications', 'payment_received']);
  if (offer === 'nip04') tags.push(['encryption', 'nip04'], ['notifications', 'payment_received']);
  return sign(13194, tags, 'make_invoice lookup_invoice' + (offer === 'none' ? '' : ' notifications'));
}

let pendingInfo = sockets.length;
const info = infoEvent();
const server = http.createServer((req, res) => {
  let body = '';
  req.on('data', (c) => { body += c; });
  req.on('end', () => {
    const send = (v) => { res.setHeader('Content-Type', 'application/json'); res.end(JSON.stringify(v)); };
    if (req.method === 'GET' && req.url === '/__requests') return send(requests);
    if (req.method === 'GET' && req.url === '/__answers') return send(published);
    if (req.method === 'GET' && req.url === '/__invoices') return send([...invoices.values()]);
    if (req.method === 'POST' && req.url === '/__mode') { mode = body ? JSON.parse(body) : {}; return send({}); }
    const settle = req.method === 'POST' && req.url.match(/^\/__settle\/([0-9a-f]{64})$/);
    if (settle && invoices.has(settle[1])) {
      const rec = invoices.get(settle[1]);
      rec.settled_at = Math.floor(Date.now() / 1000);
      if (offer !== 'none') {
        const scheme = offer === 'nip44' ? 'nip44' : 'nip04';
        const n = { notification_type: 'payment_received', notification: invoiceResult(rec) };
        broadcast(sign(scheme === 'nip44' ? 23197 : 23196, [['p', clientPub]], seal(JSON.stringify(n), scheme)));
      }
      return send({});
    }
    res.statusCode = 404;
    res.end();
  });
});

for (const ws of sockets) {
  ws.on('open', () => {
    ws.send(JSON.stringify(['REQ', 'requests', { kinds: [23194], '#p': [walletPub] }]));
    ws.send(JSON.stringify(['EVENT', info]));
  });
  ws.on('message', (data) => {
    let m;
    try { m = JSON.parse(data.toString()); } catch { return; }
    if (m[0] === 'EVENT' && m[1] === 'requests' && m[2]?.kind === 23194) onRequest(m[2]);
    if (m[0] === 'OK' && m[1] === info.id && --pendingInfo === 0) {
      server.listen(0, '127.0.0.1', () => {
        process.stdout.write(JSON.stringify({ uri, port: server.address().port, wallet: walletPub,
          client: clientPub, secret: clientSecret }) + '\n');
      });
    }
  });
  // A relay that goes away is not reconnected: the tests that drop one
  // look at what the server does meanwhile.
  ws.on('error', () => {});
}
published.push(info);
