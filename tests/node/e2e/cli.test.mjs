// The command line of the built binary: help, version, refusals of unknown
// arguments, check-config and backup. Every command but serving must leave
// the working directory as it found it (no store created).
import test from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { BIN, baseEnv, freePort, postForm, startServer, tempDir } from './lib.mjs';

const secret = 'a-secret-of-more-than-32-bytes-0123456789';

// Runs the binary with args in cwd; {code, stdout, stderr}.
function run(args, { cwd, env = {} } = {}) {
  const r = spawnSync(BIN, args, { cwd, env: { PATH: process.env.PATH, ...env }, encoding: 'utf8', timeout: 20000 });
  return { code: r.status, stdout: r.stdout, stderr: r.stderr };
}

const srcDir = path.resolve(path.dirname(new URL(import.meta.url).pathname), '../../..');
// The version the source tree declares.
function projectVersion() {
  return fs.readFileSync(path.join(srcDir, 'CMakeLists.txt'), 'utf8').match(/project\(harrowgap VERSION (\S+)/)[1];
}

// A working directory with a complete .env, as an operator has it.
function workDir(t, extra = '') {
  const dir = tempDir('hg-cli-');
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  fs.writeFileSync(path.join(dir, '.env'), `PORT=1\nDOMAIN=Example.com\nSECRET=${secret}\nSITE_OWNER_NAME=o\n` +
    `SITE_OWNER_URL=https://o.example\nSITE_NAME=site\nDB_DIR=./data\nNOTIFY_NOSTR_USERS=false\n${extra}`);
  return dir;
}

test('--help, --version and unknown arguments open nothing', (t) => {
  const dir = workDir(t);
  const help = run(['--help'], { cwd: dir });
  assert.equal(help.code, 0);
  assert.match(help.stdout, /^usage: harrowgap \[COMMAND\]\n/);
  for (const cmd of ['check-config', 'backup DIR', 'copy-store FROM TO', '--version', '--help, -h'])
    assert.ok(help.stdout.includes('  ' + cmd), cmd);
  const version = run(['--version'], { cwd: dir });
  assert.equal(version.code, 0);
  // A build in a git checkout names the commit it was built from (one of
  // this repository's; "-dirty" with changes not committed), else "unknown".
  const inGit = spawnSync('git', ['-C', srcDir, 'rev-parse', '--short=12', 'HEAD']).status === 0;
  const shown = version.stdout.match(/^harrowgap (\S+) \(commit (\S+)\)\n$/);
  assert.ok(shown, version.stdout);
  assert.equal(shown[1], projectVersion());
  if (inGit) {
    assert.match(shown[2], /^[0-9a-f]{12}(-dirty)?$/);
    const hash = shown[2].replace(/-dirty$/, '');
    assert.equal(spawnSync('git', ['-C', srcDir, 'cat-file', '-e', hash + '^{commit}']).status, 0, hash);
  } else {
    assert.equal(shown[2], 'unknown');
  }

  for (const args of [['--verison'], ['serve', 'now'], ['check-config', 'extra'], ['-v'], ['--help', 'x']]) {
    const r = run(args, { cwd: dir });
    assert.equal(r.code, 2, args.join(' '));
    assert.equal(r.stdout, '');
    assert.equal(r.stderr, `harrowgap: unknown arguments: ${args.join(' ')}\n\n${help.stdout}`);
  }
  assert.deepEqual(fs.readdirSync(dir), ['.env']);
});

test('check-config: every setting with its source, secrets masked, warnings; exit 1 on what stops a start', (t) => {
  const dir = workDir(t, 'METRIC_ADDR=127.0.0.1:9464\nSTORE_URL=postgres://hg:pgsecret@db.example/hg\n');
  const r = run(['check-config'], { cwd: dir, env: { PORT: '8080', SECRET: 'short' } });
  assert.equal(r.code, 0, r.stderr);
  const lines = r.stdout.split('\n');
  for (const want of ['HOST=0.0.0.0  # default', 'PORT=8080', 'DOMAIN=Example.com  # from .env',
    'SECRET=(set, 5 bytes)', 'NOSTR_PRIVATE_KEY=  # not set', 'STORE_URL=postgres://hg:xxxxx@db.example/hg  # from .env',
    'ASSETS_FROM_CDN=false  # default',
    'warning: SECRET is 5 bytes long: the PINs are only as hard to guess as SECRET; use at least 32 random bytes (openssl rand -hex 32)',
    'warning: METRIC_ADDR in .env is not a setting and is ignored: did you mean METRICS_ADDR?'])
    assert.ok(lines.includes(want), want + '\n' + r.stdout);
  assert.ok(!r.stdout.includes('short') && !r.stdout.includes('pgsecret'), r.stdout);
  assert.deepEqual(fs.readdirSync(dir), ['.env']);

  // What a start would refuse: exit 1, the reason on standard error.
  for (const [env, want] of [
    [{ GLOBAL_USERS: 'yes' }, /^couldn't process envconfig\.: envconfig\.Process: assigning GLOBAL_USERS to GlobalUsers/],
    [{ STORE_URL: 'mysql://u:pw@h/db' }, /^failed to open db\.: /],
  ]) {
    const bad = run(['check-config'], { cwd: dir, env });
    assert.equal(bad.code, 1, bad.stdout);
    assert.match(bad.stderr, want);
  }
  const empty = tempDir('hg-cli-');
  t.after(() => fs.rmSync(empty, { recursive: true, force: true }));
  const missing = run(['check-config'], { cwd: empty });
  assert.equal(missing.code, 1);
  assert.equal(missing.stderr, "couldn't process envconfig.: required key PORT missing value\n");
  assert.deepEqual(fs.readdirSync(empty), []);
});

test('the server warns about its settings at start', async (t) => {
  const srv = await startServer({ SECRET: 'short', METRIC_ADDR: 'x' });
  t.after(() => srv.stop());
  assert.match(srv.out.stderr, /SECRET is 5 bytes long/);
  assert.match(srv.out.stderr, /METRIC_ADDR in the environment is not a setting and is ignored: did you mean METRICS_ADDR\?/);
  assert.match(srv.out.stderr, /NOTIFY_NOSTR_USERS is on but NOSTR_PRIVATE_KEY is empty/);
});

test('backup: a consistent copy of every store while the server runs, which a server then serves', async (t) => {
  const srv = await startServer();
  t.after(() => srv.stop());
  const names = [];
  for (let i = 0; i < 40; i++) {
    const r = await postForm(srv.url + '/api/easy/', { name: `user${i}`, domain: 'localhost', kind: 'forward', host: 'https://f.example' });
    assert.equal(r.status, 201);
    names.push(`user${i}@localhost`);
  }
  const out = tempDir('hg-backup-');
  t.after(() => fs.rmSync(out, { recursive: true, force: true }));
  const into = path.join(out, 'nightly');
  const r = run(['backup', into], { cwd: srv.dir, env: srv.env });
  assert.equal(r.code, 0, r.stderr);
  assert.deepEqual(fs.readdirSync(into).sort(), ['e2e-invoices.db', 'e2e-multiple.db', 'e2e-watches.db']);
  // A second run into the same place refuses to overwrite.
  const again = run(['backup', into], { cwd: srv.dir, env: srv.env });
  assert.equal(again.code, 1);
  assert.match(again.stderr, /backup failed.*already exists/);

  // The server went on meanwhile; the copy serves what was there.
  const later = await postForm(srv.url + '/api/easy/', { name: 'later', domain: 'localhost', kind: 'forward', host: 'https://f.example' });
  assert.equal(later.status, 201);
  const restored = await startServer({ DB_DIR: into });
  t.after(() => restored.stop());
  const listed = await fetch(restored.url + '/api/listUsers/').then((x) => x.text());
  assert.deepEqual(listed.split('\n').filter(Boolean).sort(), names.sort());

  assert.equal(run(['backup'], { cwd: srv.dir, env: srv.env }).code, 2);
  const pg = run(['backup', path.join(out, 'pg')], { cwd: srv.dir, env: { ...srv.env, STORE_URL: 'postgres://u:pw@127.0.0.1:1/x' } });
  assert.equal(pg.code, 1);
  assert.match(pg.stderr, /back it up with pg_dump/);
  assert.ok(!fs.existsSync(path.join(out, 'pg')));
});
