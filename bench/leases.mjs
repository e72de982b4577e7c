// The cost of keeping payment watches on a shared PostgreSQL store: one
// lease renewal is one conditional UPDATE of a watch record (about 1.5 kB),
// done once a second for every watch an instance holds; the server sends
// 500 of them in one statement. Runs pgbench (one client, fsync on) against
// a PostgreSQL server of its own, one renewal a statement and 500 a
// statement, and prints the latency per renewal and how many watches one
// renewal round a second keeps.
//   node bench/leases.mjs [WATCHES]
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { startPostgres } from '../tests/node/e2e/pg.mjs';

const watches = Number(process.argv[2] || 1000);
const pg = await startPostgres({ fsync: true });
const dir = mkdtempSync(path.join(os.tmpdir(), 'hg-leases-'));
try {
  const db = pg.createDatabase();
  const value = "convert_to(repeat('x', 1500), 'UTF8')";
  const key = (i) => `decode(lpad(to_hex(${i}), 64, '0'), 'hex')`;
  pg.psql(`CREATE TABLE harrowgap_watches (k bytea PRIMARY KEY, v bytea NOT NULL);
    INSERT INTO harrowgap_watches SELECT ${key('i')}, ${value} FROM generate_series(1, ${watches}) i;`, db);
  // The value is written back unchanged, so the condition keeps holding.
  const bin = execFileSync('sh', ['-c', 'ls -d /usr/lib/postgresql/*/bin | sort | tail -1']).toString().trim();
  const pgbench = (name, sql, transactions) => {
    const script = path.join(dir, name);
    writeFileSync(script, sql);
    const out = execFileSync(path.join(bin, 'pgbench'), ['-n', '-c', '1', '-t', String(transactions), '-f', script, pg.url(db)], { maxBuffer: 1 << 26 }).toString();
    return Number(out.match(/latency average = ([\d.]+) ms/)[1]);
  };
  const one = pgbench('renew.sql', `\\set i random(1, ${watches})\nUPDATE harrowgap_watches SET v = v WHERE k = ${key(':i')} AND v = ${value};\n`, 3 * watches);
  console.log(`lease renewal, one statement each: ${one.toFixed(3)} ms each, ${watches} watches held: ${(one * watches).toFixed(0)} ms a round, at most ${Math.floor(1000 / one)} watches an instance`);
  // As the server renews now: rows of 500 leases in one statement, each row
  // its key, the value expected and the new value as parameters.
  const rows = 500;
  const literal = `'\\x${'78'.repeat(1500)}'::bytea`;
  const values = Array.from({ length: rows }, (_, j) => `(${key(`:b * ${rows} + ${j + 1}`)}, ${literal}, ${literal})`).join(', ');
  const batches = Math.max(1, Math.floor(watches / rows));
  const batch = pgbench('renew-batch.sql', `\\set b random(0, ${batches - 1})\nUPDATE harrowgap_watches AS t SET v = u.nv FROM (VALUES ${values}) AS u (k, ev, nv) WHERE t.k = u.k AND t.v = u.ev RETURNING t.k;\n`, 3 * batches);
  const each = batch / rows;
  console.log(`lease renewal, ${rows} a statement: ${batch.toFixed(2)} ms a statement (${each.toFixed(4)} ms a lease), ${watches} watches held: ${(each * watches).toFixed(0)} ms a round, at most ${Math.floor(1000 / each)} watches an instance`);
} finally {
  pg.destroy();
  rmSync(dir, { recursive: true, force: true });
}
