// The store behind the hot path: first-stage pay requests per second with
// the RocksDB store and with a PostgreSQL store (a real server started here
// on loopback, fsync on), and the copy tool's rate in both directions.
//   node store.mjs [SECONDS] [CONNECTIONS] [RECORDS]
import { spawn } from 'node:child_process';
import http from 'node:http';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import fs from 'node:fs';

const here = path.dirname(fileURLToPath(import.meta.url));
const BIN = process.env.HARROWGAP_BIN || path.resolve(here, '../build/harrowgap');
process.env.HARROWGAP_BIN = BIN;  // read by lib.mjs when it loads
const { postForm, startFakeBackends, startServer, tempDir } = await import('../tests/node/e2e/lib.mjs');
const { startPostgres } = await import('../tests/node/e2e/pg.mjs');
const SECONDS = Number(process.argv[2] || 5);
const CONNS = Number(process.argv[3] || 64);
const RECORDS = Number(process.argv[4] || 100000);

// Requests per second for GET path over CONNS keep-alive connections.
async function load(port, p) {
  const agent = new http.Agent({ keepAlive: true, maxSockets: CONNS });
  const end = Date.now() + SECONDS * 1000;
  let done = 0, bad = 0;
  const worker = async () => {
    while (Date.now() < end) {
      const ok = await new Promise((resolve) => {
        http.get({ host: '127.0.0.1', port, path: p, agent }, (res) => {
          res.resume();
          res.on('end', () => resolve(res.statusCode === 200));
        }).on('error', () => resolve(false));
      });
      if (ok) ++done; else ++bad;
    }
  };
  await Promise.all(Array.from({ length: CONNS }, worker));
  agent.destroy();
  return { perSecond: Math.round(done / SECONDS), failed: bad };
}

function copy(from, to) {
  return new Promise((resolve) => {
    const p = spawn(BIN, ['copy-store', from, to], { stdio: ['ignore', 'ignore', 'pipe'] });
    let err = '';
    p.stderr.on('data', (d) => (err += d));
    p.on('exit', (code) => resolve({ code, rate: Number(/per_second=(\d+)/.exec(err)?.[1] ?? 0), err }));
  });
}

const pg = await startPostgres({ fsync: true });
const work = tempDir('hg-bench-store-');
let fakes;
try {
  fakes = await startFakeBackends();
  for (const [label, env] of [['RocksDB', {}], ['PostgreSQL', { STORE_URL: pg.url(pg.createDatabase()) }]]) {
    const srv = await startServer(env);
    const r = await postForm(srv.url + '/api/easy/', { name: 'alice', domain: 'localhost', kind: 'lnd', host: fakes.base('lnd'), key: 'ab' });
    if (r.status !== 201) throw new Error('registration failed: ' + (await r.text()));
    const res = await load(srv.port, '/.well-known/lnurlp/alice');
    console.log(`first stage, ${label}: ${res.perSecond} requests/s (${CONNS} connections, ${SECONDS} s, ${res.failed} failed)`);
    await srv.stop();
  }
  const seed = pg.createDatabase();
  pg.psql(`CREATE TABLE harrowgap_kv (k bytea PRIMARY KEY, v bytea NOT NULL);
           INSERT INTO harrowgap_kv SELECT convert_to('user' || lpad(i::text, 8, '0') || '@example.com', 'UTF8'),
             convert_to('{"name":"user' || i || '","domain":"example.com","kind":"lnd","host":"https://node.example:8080","key":"' || md5(i::text) || md5(i::text) || '"}', 'UTF8')
           FROM generate_series(1, ${RECORDS}) i`, seed);
  const rocks = path.join(work, 'copy.db');
  const toRocks = await copy(pg.url(seed), rocks);
  const toPg = await copy(rocks, pg.url(pg.createDatabase()));
  if (toRocks.code !== 0 || toPg.code !== 0) throw new Error(toRocks.err + toPg.err);
  console.log(`copy-store, ${RECORDS} records: PostgreSQL -> RocksDB ${toRocks.rate} records/s; RocksDB -> PostgreSQL ${toPg.rate} records/s`);
} finally {
  fakes?.stop();
  pg.destroy();
  fs.rmSync(work, { recursive: true, force: true });
}
