// Registering and paying addresses on Sparko, Eclair, LNPay and Commando
// backends, against fakes on loopback (Commando: a BOLT 8 peer built on
// @node-lightning/noise).
import test from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import { spawn } from 'node:child_process';
import path from 'node:path';
import { createRequire } from 'node:module';
import { startServer, startFakeBackends, postForm } from './lib.mjs';

const require = createRequire(import.meta.url);
const bolt11 = require('bolt11');
const sha256 = (s) => crypto.createHash('sha256').update(s).digest('hex');

function startNoisePeer(t) {
  const script = path.resolve(path.dirname(new URL(import.meta.url).pathname), '../noise-peer.mjs');
  const proc = spawn(process.execPath, [script, 'result'], { stdio: ['ignore', 'pipe', 'inherit'] });
  t.after(() => proc.kill('SIGKILL'));
  const lines = [];
  return new Promise((resolve) => {
    let buf = '';
    proc.stdout.on('data', (d) => {
      buf += d;
      let nl;
      while ((nl = buf.indexOf('\n')) >= 0) {
        lines.push(JSON.parse(buf.slice(0, nl)));
        buf = buf.slice(nl + 1);
        if (lines.length === 1) resolve({ ...lines[0], requests: () => lines.slice(1) });
      }
    });
  });
}

test('Sparko, Eclair, LNPay and Commando addresses register and pay', async (t) => {
  const fakes = await startFakeBackends();
  t.after(() => fakes.stop());
  const peer = await startNoisePeer(t);
  const srv = await startServer({ LNPAY_API_URL: `${fakes.base('lnpay')}/v1/wallet/` });
  t.after(() => srv.stop());
  const users = {
    sparko: { kind: 'sparko', host: fakes.base('sparko') + '/', key: 'sparko-key' },
    eclair: { kind: 'eclair', host: `127.0.0.1:${fakes.ports.eclair}` },
    lnpay: { kind: 'lnpay', pak: 'pak_public', waki: 'waki_wallet' },
    commando: { kind: 'commando', host: `127.0.0.1:${peer.port}`, nodeid: peer.pubkey, rune: 'Q2FtcGFpZ24tcnVuZQ==' },
  };
  for (const [name, fields] of Object.entries(users)) {
    const r = await postForm(srv.url + '/api/easy/', { name, domain: 'localhost', ...fields });
    assert.equal(r.status, 201, `${name}: ${await r.text()}`);
  }

  for (const name of ['sparko', 'eclair', 'lnpay']) {
    const first = JSON.parse(await fetch(`${srv.url}/.well-known/lnurlp/${name}`).then((r) => r.text()));
    const cb = JSON.parse(await fetch(`${srv.url}/.well-known/lnurlp/${name}?amount=3000`).then((r) => r.text()));
    assert.equal(cb.status, 'OK', name);
    const inv = bolt11.decode(cb.pr);
    assert.equal(inv.tags.find((x) => x.tagName === 'purpose_commit_hash').data, sha256(first.metadata), name);
  }
  const sparko = (await fakes.requests('sparko')).at(-1);
  assert.equal(sparko.path, '/rpc');
  assert.match(sparko.body, /^\{"jsonrpc":"2.0","id":"0","method":"invoicewithdescriptionhash","params":\[3000,"localhost\/[0-9a-f]+","[0-9a-f]{64}"\]\}\n$/);
  const lnpay = (await fakes.requests('lnpay')).at(-1);
  assert.equal(lnpay.path, '/v1/wallet/waki_wallet/invoice');
  assert.equal(JSON.parse(lnpay.body).num_satoshis, 3);

  const cb = JSON.parse(await fetch(`${srv.url}/.well-known/lnurlp/commando?amount=3000`).then((r) => r.text()));
  assert.equal(cb.status, 'OK');
  assert.ok(cb.pr.startsWith('lnbc'));
  const req = JSON.parse(peer.requests().at(-1).request);
  assert.equal(req.method, 'invoice');
  assert.equal(req.rune, 'Q2FtcGFpZ24tcnVuZQ==');
  assert.deepEqual(Object.keys(req.params), ['amount_msat', 'deschashonly', 'description', 'label']);
  assert.equal(req.params.amount_msat, 3000);
  assert.equal(req.params.description, '[["text/plain","Pay to commando@localhost"],["text/identifier","commando@localhost"]]');
});
