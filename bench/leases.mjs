// The cost of keeping payment watches on a shared PostgreSQL store: one
// lease renewal is one conditional UPDATE of a watch record (about 1.5 kB),
// done once a second for every watch an instance holds. Runs pgbench (one
// client, fsync on) against a PostgreSQL server of its own and prints the
// latency per renewal and how many watches one renewal round a second keeps.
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
  const script = path.join(dir, 'renew.sql');
  writeFileSync(script, `\\set i random(1, ${watches})\nUPDATE harrowgap_watches SET v = v WHERE k = ${key(':i')} AND v = ${value};\n`);
  const bin = execFileSync('sh', ['-c', 'ls -d /usr/lib/postgresql/*/bin | sort | tail -1']).toString().trim();
  const out = execFileSync(path.join(bin, 'pgbench'), ['-n', '-c', '1', '-t', String(3 * watches), '-f', script, pg.url(db)]).toString();
  const ms = Number(out.match(/latency average = ([\d.]+) ms/)[1]);
  console.log(`lease renewal: ${ms.toFixed(3)} ms each, ${watches} watches held: ${(ms * watches).toFixed(0)} ms a round, at most ${Math.floor(1000 / ms)} watches an instance`);
} finally {
  pg.destroy();
  rmSync(dir, { recursive: true, force: true });
}
