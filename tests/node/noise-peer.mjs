// A Lightning peer speaking BOLT 8 as responder (the @node-lightning/noise
// server) that answers Commando requests the way a Core Lightning node with
// the Commando plugin does. Used by the Commando tests.
//
// Prints one JSON line {"port":..,"pubkey":".."} when listening on
// 127.0.0.1, then for every request received a line
// {"id":"<16 hex>","request":"<JSON text as received>"}.
//
// The answer is chosen by the label in the request's params (or argv[2]
// when the label names no mode):
//   result   one 0x594d part: {"result":{"bolt11":BOLT11}}
//   split    the same text over several 0x594b parts and a final 0x594d,
//            with unrelated messages (a ping, an unknown type) in between
//   error    {"error":{"code":-32602,"message":"m"}}
//   errnum   {"error":5}
//   errstr   {"error":"plain text"}
//   nobolt   {"result":{"payment_hash":"00"}}
//   silent   never answers
//   tiny     a message of one byte
//   shortpart a 0x594d part of 4 bytes
//   huge     parts adding up to more than 1 MiB
import noise from '@node-lightning/noise';
import lncrypto from '@node-lightning/crypto';

const BOLT11 = 'lnbc10n1pj48ugqpp56wwca5m4kldwef68u6yq0u8ga4jw3dratka35m44f6xg6vy940cs';
const defaultMode = process.argv[2] || 'result';
const modes = new Set(['result', 'split', 'error', 'errnum', 'errstr', 'nobolt', 'silent', 'tiny', 'shortpart', 'huge']);

const ls = lncrypto.createPrivateKey();
const pubkey = lncrypto.getPublicKey(ls, true).toString('hex');

const msg = (type, payload) => {
  const b = Buffer.alloc(2 + payload.length);
  b.writeUInt16BE(type, 0);
  payload.copy(b, 2);
  return b;
};
const part = (type, id, text) => msg(type, Buffer.concat([id, Buffer.from(text, 'utf8')]));

function answer(sock, id, mode) {
  switch (mode) {
    case 'silent':
      return;
    case 'tiny':
      sock.write(Buffer.from([0x59]));
      return;
    case 'shortpart':
      sock.write(msg(0x594d, Buffer.from([0, 0, 0, 0])));
      return;
    case 'huge': {
      const chunk = 'x'.repeat(60000);
      for (let i = 0; i < 20; i++) sock.write(part(0x594b, id, chunk));
      sock.write(part(0x594d, id, '"}'));
      return;
    }
  }
  let text;
  if (mode === 'error') text = JSON.stringify({ error: { code: -32602, message: 'm' }, id: 'd0', jsonrpc: '2.0' });
  else if (mode === 'errnum') text = '{"error":5}';
  else if (mode === 'errstr') text = '{"error":"plain text"}';
  else if (mode === 'nobolt') text = '{"result":{"payment_hash":"00"}}';
  else text = JSON.stringify({ jsonrpc: '2.0', id: 'd0', result: { bolt11: BOLT11, payment_hash: 'ab'.repeat(32) } });
  if (mode === 'split') {
    const cuts = [0, 1, 9, 20, text.length - 3, text.length];
    for (let i = 0; i + 1 < cuts.length; i++) {
      const last = i + 2 === cuts.length;
      if (i === 1) sock.write(msg(18, Buffer.from([0, 4, 0, 0]))); // ping
      if (i === 2) sock.write(msg(0x7777, Buffer.from('ignored')));
      sock.write(part(last ? 0x594d : 0x594b, id, text.slice(cuts[i], cuts[i + 1])));
    }
    return;
  }
  sock.write(part(0x594d, id, text));
}

const server = noise.createServer({ ls }, (sock) => {
  let gotInit = false;
  sock.on('error', () => {});
  sock.on('data', (m) => {
    const type = m.readUInt16BE(0);
    if (!gotInit) {
      if (type !== 16) return sock.destroy();
      gotInit = true;
      sock.write(msg(16, Buffer.from([0, 0, 0, 0]))); // init: empty features
      return;
    }
    if (type !== 0x4c4f) return;
    const id = m.subarray(2, 10);
    const request = m.subarray(10).toString('utf8');
    process.stdout.write(JSON.stringify({ id: id.toString('hex'), request }) + '\n');
    let mode = defaultMode;
    try {
      const label = JSON.parse(request).params.label;
      if (modes.has(label)) mode = label;
    } catch (e) {}
    answer(sock, id, mode);
  });
});
server.listen({ host: '127.0.0.1', port: 0 }, () => {
  process.stdout.write(JSON.stringify({ port: server.address().port, pubkey }) + '\n');
});
