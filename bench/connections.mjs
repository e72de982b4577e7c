// Many open connections at once: N idle keep-alive connections are opened
// to the server, then requests on fresh connections are timed, and the
// server's threads and memory are read. Starts the server itself on a
// loopback port and ends it by pid.
//   node connections.mjs [N]
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const BIN = process.env.HARROWGAP_BIN || path.resolve(here, '../build/harrowgap');
const N = Number(process.argv[2] || 5000);

const freePort = () => new Promise((resolve) => {
  const s = net.createServer();
  s.listen(0, '127.0.0.1', () => { const { port } = s.address(); s.close(() => resolve(port)); });
});
const status = (pid) => {
  const t = readFileSync(`/proc/${pid}/status`, 'utf8');
  const num = (k) => Number(new RegExp(`^${k}:\\s+(\\d+)`, 'm').exec(t)?.[1] ?? 0);
  return { threads: num('Threads'), rssMb: Math.round(num('VmRSS') / 1024) };
};
const get = (port, p) => new Promise((resolve) => {
  const t0 = performance.now();
  http.get({ host: '127.0.0.1', port, path: p, agent: false }, (res) => {
    res.resume();
    res.on('end', () => resolve({ status: res.statusCode, ms: performance.now() - t0 }));
  }).on('error', () => resolve({ status: 0, ms: performance.now() - t0 }));
});

const dir = mkdtempSync(path.join(os.tmpdir(), 'hg-conn-'));
const port = await freePort();
const server = spawn(BIN, [], {
  cwd: dir, stdio: ['ignore', 'ignore', 'ignore'],
  env: { PATH: process.env.PATH, HOST: '127.0.0.1', PORT: String(port), DOMAIN: 'localhost', SECRET: 'b',
    SITE_OWNER_NAME: 'o', SITE_OWNER_URL: 'https://o', SITE_NAME: 'conn', DB_DIR: dir },
});
let code = 0;
try {
  for (let i = 0; i < 200 && (await get(port, '/static/style.css')).status !== 200; i++) await new Promise((r) => setTimeout(r, 50));
  const before = status(server.pid);
  const idle = [];
  let failed = 0;
  for (let i = 0; i < N; i += 500) {
    await Promise.all(Array.from({ length: Math.min(500, N - i) }, () => new Promise((resolve) => {
      const s = net.connect(port, '127.0.0.1');
      s.on('connect', () => { idle.push(s); resolve(); });
      s.on('error', () => { failed++; resolve(); });
    })));
  }
  await new Promise((r) => setTimeout(r, 500));
  const times = [];
  let ok = 0;
  for (let i = 0; i < 200; i++) {
    const r = await get(port, i % 2 ? '/static/style.css' : '/.well-known/lnurlp/nobody');
    if (r.status === 200) ok++;
    times.push(r.ms);
  }
  times.sort((a, b) => a - b);
  const during = status(server.pid);
  const alive = server.exitCode === null;
  console.log(`connections: ${idle.length} idle connections open (${failed} refused)`);
  console.log(`  200 requests beside them: ${ok} answered, median ${times[100].toFixed(1)} ms, p99 ${times[198].toFixed(1)} ms`);
  console.log(`  server threads ${before.threads} -> ${during.threads}; resident memory ${before.rssMb} MB -> ${during.rssMb} MB`);
  const pass = alive && ok === 200 && failed === 0;
  console.log(pass ? '  PASS' : '  FAIL');
  code = pass ? 0 : 1;
  for (const s of idle) s.destroy();
} finally {
  server.kill('SIGKILL');
  rmSync(dir, { recursive: true, force: true });
}
process.exit(code);
