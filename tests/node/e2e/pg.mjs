// A real PostgreSQL server for end-to-end tests, started by the test itself
// in a temporary data directory on a free loopback port, with password
// login; run as the "postgres" user when the tests run as root (the server
// refuses root). Binaries: $HG_PG_BIN, else /usr/lib/postgresql/<newest>/bin.
//   const pg = await startPostgres({ fsync });
//   pg.url(db)            postgresql:// URL with user and password
//   pg.createDatabase()   a fresh database's name
//   pg.stop() / pg.start() stop (fast) and start again on the same port
//   pg.destroy()          stop and remove the directory
import { execFileSync } from 'node:child_process';
import { chownSync, existsSync, mkdtempSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { freePort } from './lib.mjs';

export const PG_PASSWORD = 'e2e:pw@with/odd%chars';

function binDir() {
  if (process.env.HG_PG_BIN) return process.env.HG_PG_BIN;
  const root = '/usr/lib/postgresql';
  const found = existsSync(root) ? readdirSync(root).map((v) => path.join(root, v, 'bin')).filter((b) => existsSync(path.join(b, 'postgres'))) : [];
  if (!found.length) throw new Error('no PostgreSQL server binaries under ' + root);
  return found.sort().at(-1);
}

// fsync: false (the tests' default) skips flushing to disk; benchmarks pass true.
export async function startPostgres({ fsync = false } = {}) {
  const bin = binDir();
  const dir = mkdtempSync(path.join(os.tmpdir(), 'hg-pg-'));
  const root = process.getuid() === 0;
  const as = root ? ['runuser', '-u', 'postgres', '--'] : [];
  if (root) {
    const uid = Number(execFileSync('id', ['-u', 'postgres']).toString());
    const gid = Number(execFileSync('id', ['-g', 'postgres']).toString());
    chownSync(dir, uid, gid);
    writeFileSync(path.join(dir, 'pw'), PG_PASSWORD + '\n');
    chownSync(path.join(dir, 'pw'), uid, gid);
  } else {
    writeFileSync(path.join(dir, 'pw'), PG_PASSWORD + '\n');
  }
  const run = (prog, args) => {
    const cmd = [...as, path.join(bin, prog), ...args];
    return execFileSync(cmd[0], cmd.slice(1), { stdio: ['ignore', 'pipe', 'pipe'] });
  };
  run('initdb', ['-D', path.join(dir, 'data'), '-U', 'postgres', '-A', 'scram-sha-256', `--pwfile=${path.join(dir, 'pw')}`, '-E', 'UTF8', '--no-sync']);
  let running = false;
  const pg = {
    port: 0,
    url: (db = 'postgres') => `postgresql://postgres:${encodeURIComponent(PG_PASSWORD)}@127.0.0.1:${pg.port}/${db}`,
    start() {
      run('pg_ctl', ['-D', path.join(dir, 'data'), '-o', `-p ${pg.port} -k ${dir} -c listen_addresses=127.0.0.1 -c fsync=${fsync ? 'on' : 'off'} -c max_connections=300`,
        '-l', path.join(dir, 'server.log'), '-w', '-t', '60', 'start']);
      running = true;
    },
    stop() {
      if (!running) return;
      run('pg_ctl', ['-D', path.join(dir, 'data'), '-m', 'fast', '-w', 'stop']);
      running = false;
    },
    psql(sql, db = 'postgres') {
      return execFileSync(path.join(bin, 'psql'), [pg.url(db), '-XAtq', '-c', sql]).toString();
    },
    dbs: 0,
    createDatabase() {
      const name = `e2e${++pg.dbs}`;
      pg.psql(`CREATE DATABASE ${name}`);
      return name;
    },
    destroy() {
      try { pg.stop(); } finally { rmSync(dir, { recursive: true, force: true }); }
    },
  };
  // The free port may be taken by someone else before the server binds it: try another.
  for (let attempt = 0; ; ++attempt) {
    pg.port = await freePort();
    try {
      pg.start();
      return pg;
    } catch (e) {
      if (attempt === 2) {
        rmSync(dir, { recursive: true, force: true });
        throw e;
      }
    }
  }
}
