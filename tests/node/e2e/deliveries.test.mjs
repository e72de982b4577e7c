// A paid zap's receipt and direct message go out exactly once, whatever
// happens to the instance that is sending them: a stop (SIGTERM) lets the
// delivery finish; a kill (SIGKILL) leaves it to the next start (one store)
// or to another instance (PostgreSQL), which sends only what was not sent,
// as the same events. A real relay that holds each event until the test
// releases it keeps the delivery in flight while the test acts; the fake LND, real PostgreSQL,
// nostr-tools to read what reached the relay.
import test from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { generateSecretKey, getPublicKey, finalizeEvent, verifyEvent, nip04, nip19, nip57 } from 'nostr-tools';
import { startServer, startFakeBackends, startRelay, eventually, tempDir } from './lib.mjs';
import { rmSync } from 'node:fs';
import { startPostgres } from './pg.mjs';

const require = createRequire(import.meta.url);
const bolt11 = require('bolt11');

const pg = await startPostgres();
test.after(() => pg.destroy());

const exited = (proc) => new Promise((r) => (proc.exitCode !== null || proc.signalCode !== null ? r(proc.exitCode ?? proc.signalCode) : proc.on('exit', (code, sig) => r(code ?? sig))));
const hashOf = (pr) => bolt11.decode(pr).tags.find((x) => x.tagName === 'payment_hash').data;

// store: where the watches live; signal: what stops the sending instance;
// at: the relay message (1: the receipt, 2: the direct message) that has
// arrived, held by the relay and not yet answered, when the signal comes;
// the events before it are released as they arrive.
const cases = [
  { store: 'rocksdb', signal: 'SIGTERM', at: 1 },
  { store: 'rocksdb', signal: 'SIGKILL', at: 1 },
  { store: 'rocksdb', signal: 'SIGKILL', at: 2 },
  { store: 'postgresql', signal: 'SIGTERM', at: 1 },
  { store: 'postgresql', signal: 'SIGKILL', at: 1 },
  { store: 'postgresql', signal: 'SIGKILL', at: 2 },
];

for (const c of cases) {
  test(`${c.store}: ${c.signal} while event ${c.at} of the delivery is in flight, one receipt and one message`, async (t) => {
    const relay = await startRelay(['--mode=hold']);
    t.after(() => relay.stop());
    const fakes = await startFakeBackends();
    t.after(() => fakes.stop());
    const serverSk = generateSecretKey();
    const dbDir = tempDir();
    t.after(() => rmSync(dbDir, { recursive: true, force: true }));
    const env = { NOSTR_PRIVATE_KEY: nip19.nsecEncode(serverSk), RELAYS: relay.url, DB_DIR: dbDir };
    if (c.store === 'postgresql') env.STORE_URL = pg.url(pg.createDatabase());
    const a = await startServer(env);
    t.after(() => a.stop());
    // On PostgreSQL a second instance is there from the start to take over.
    const b = c.store === 'postgresql' ? await startServer(env) : null;
    if (b) t.after(() => b.stop());

    const userSk = generateSecretKey();
    const userPk = getPublicKey(userSk);
    const claim = await fetch(a.url + '/api/v1/claim', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ name: 'alice', domain: 'localhost', kind: 'lnd', host: fakes.base('lnd'), key: 'ab', npub: nip19.npubEncode(userPk), notifyzaps: true }),
    });
    assert.equal(claim.status, 201, await claim.text());
    const zr = finalizeEvent(nip57.makeZapRequest({ pubkey: userPk, amount: 21000, relays: [relay.url], comment: '' }), generateSecretKey());
    const cb = JSON.parse(await fetch(`${a.url}/.well-known/lnurlp/alice?amount=21000&nostr=${encodeURIComponent(JSON.stringify(zr))}`).then((x) => x.text()));
    assert.equal(cb.status, 'OK');
    await fakes.settle('lnd', hashOf(cb.pr));

    for (let n = 1; n < c.at; n++) {
      assert.ok(await eventually(() => relay.received('EVENT') >= n, 15000), a.out.stderr.slice(-2000));
      relay.send('release');
    }
    assert.ok(await eventually(() => relay.received('EVENT') >= c.at, 15000), a.out.stderr.slice(-2000));
    a.proc.kill(c.signal);
    // The signal is pending (a stop) or the instance is gone (a kill) while
    // the event is held; then the relay answers everything.
    if (c.signal === 'SIGKILL') await exited(a.proc);
    relay.send('pass');
    const code = await exited(a.proc);
    if (c.signal === 'SIGTERM') {
      assert.equal(code, 0);
      assert.match(a.out.stderr, /shutting down .*"deliveries in flight"=0/);
    }

    // After a kill, the next start (one store) or the other instance finishes.
    let next = b;
    if (c.signal === 'SIGKILL' && !b) {
      next = await startServer(env);
      t.after(() => next.stop());
    }
    const sender = c.signal === 'SIGTERM' ? a : next;
    assert.ok(await eventually(() => /DBG Paid /.test(sender.out.stderr), 20000), sender.out.stderr.slice(-3000));
    assert.ok(await eventually(() => relay.events().some((e) => e.kind === 4), 5000));

    const receipts = relay.events().filter((e) => e.kind === 9735);
    const messages = relay.events().filter((e) => e.kind === 4);
    assert.equal(receipts.length, 1, JSON.stringify(receipts));
    assert.ok(verifyEvent(receipts[0]));
    assert.equal(receipts[0].tags.find((x) => x[0] === 'bolt11')[1], cb.pr);
    assert.equal(messages.length, 1, JSON.stringify(messages));
    assert.match(nip04.decrypt(userSk, messages[0].pubkey, messages[0].content), /^Received Profile Zap from /);
    // Nothing sent by an instance that was not running the watch.
    if (c.signal === 'SIGTERM' && b) assert.doesNotMatch(b.out.stderr, /DBG Paid |took a watch over/);
  });
}
