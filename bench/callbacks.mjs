// Pay-callback latency against the fake LND: N sequential callbacks of one
// user (each issues a real invoice and starts a payment watch), then the
// median and p99 in milliseconds. HARROWGAP_BIN picks the binary;
// STORE=postgres runs it on a PostgreSQL store of its own (fsync on), where
// each callback writes its watch to the shared watch table.
//   node bench/callbacks.mjs [N]
import { startServer, startFakeBackends, postForm } from '../tests/node/e2e/lib.mjs';
import { startPostgres } from '../tests/node/e2e/pg.mjs';

const n = Number(process.argv[2] || 1000);
const pg = process.env.STORE === 'postgres' ? await startPostgres({ fsync: true }) : null;
const fakes = await startFakeBackends();
const srv = await startServer(pg ? { STORE_URL: pg.url(pg.createDatabase()) } : {});
try {
  const r = await postForm(srv.url + '/api/easy/', { name: 'bench', domain: 'localhost', kind: 'lnd', host: fakes.base('lnd'), key: 'ab' });
  if (r.status !== 201) throw new Error('registration failed: ' + (await r.text()));
  const url = srv.url + '/.well-known/lnurlp/bench?amount=5000';
  for (let i = 0; i < 50; i++) await fetch(url).then((x) => x.text());  // warm-up
  const ms = [];
  for (let i = 0; i < n; i++) {
    const t0 = process.hrtime.bigint();
    const body = await fetch(url).then((x) => x.text());
    ms.push(Number(process.hrtime.bigint() - t0) / 1e6);
    if (!body.includes('"pr"')) throw new Error('callback failed: ' + body);
  }
  ms.sort((a, b) => a - b);
  const q = (p) => ms[Math.min(ms.length - 1, Math.floor(p * ms.length))].toFixed(2);
  console.log(`callbacks ${n}${pg ? ' (PostgreSQL)' : ''}: p50 ${q(0.5)} ms, p99 ${q(0.99)} ms`);
} finally {
  await srv.stop();
  fakes.stop();
  pg?.destroy();
}
