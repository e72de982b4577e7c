// Attacks from the outside, each with the figure that shows whether it
// still works: oversized record fields, pipelining a huge first-stage
// answer without reading, a form of 2,000,000 fields, request smuggling
// through Transfer-Encoding, an overlong header value, a non-web forward
// target, a password in a backend URL, and a backend on loopback with
// BLOCK_PRIVATE_ADDRESSES on. Starts the server itself on a loopback port
// (HARROWGAP_BIN picks the binary, e.g. an older build for comparison) and
// ends it by pid.
//   node abuse.mjs [clients]
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const BIN = process.env.HARROWGAP_BIN || path.resolve(here, '../build/harrowgap');
const CLIENTS = Number(process.argv[2] || 100);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const freePort = () => new Promise((resolve) => {
  const s = net.createServer();
  s.listen(0, '127.0.0.1', () => { const { port } = s.address(); s.close(() => resolve(port)); });
});
const rssMb = (pid) => {
  const t = readFileSync(`/proc/${pid}/status`, 'utf8');
  return Math.round(Number(/^VmRSS:\s+(\d+)/m.exec(t)[1]) / 1024);
};
const cpuSeconds = (pid) => {
  const f = readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
  return (Number(f[11]) + Number(f[12])) / 100;  // utime + stime, in clock ticks of 1/100 s
};
// One raw exchange: sends bytes, collects what comes back until the server
// closes or `ms` pass.
const raw = (port, bytes, ms = 3000) => new Promise((resolve) => {
  const s = net.connect(port, '127.0.0.1');
  let got = '';
  const done = () => { clearTimeout(t); s.destroy(); resolve(got); };
  const t = setTimeout(done, ms);
  s.on('data', (d) => { got += d.toString('latin1'); });
  s.on('end', done);
  s.on('error', done);
  s.write(bytes);
});
const post = (port, p, body, type = 'application/x-www-form-urlencoded') => new Promise((resolve) => {
  const req = http.request({ host: '127.0.0.1', port, path: p, method: 'POST', agent: false,
    headers: { 'Content-Type': type, 'Content-Length': Buffer.byteLength(body), Host: 'localhost' } }, (res) => {
    let b = '';
    res.on('data', (d) => { b += d; });
    res.on('end', () => resolve({ status: res.statusCode, body: b }));
  });
  req.on('error', (e) => resolve({ status: 0, body: String(e) }));
  req.end(body);
});
const form = (o) => Object.entries(o).map(([k, v]) => `${k}=${encodeURIComponent(v)}`).join('&');
const statusOf = (answer) => (/^HTTP\/1\.\d (\d+)/.exec(answer) || [, 'none'])[1];

// A loopback "backend" that counts the requests reaching it.
let backendHits = 0;
const backend = http.createServer((req, res) => { backendHits++; res.end('{}'); });
await new Promise((r) => backend.listen(0, '127.0.0.1', r));
const backendPort = backend.address().port;

const dir = mkdtempSync(path.join(os.tmpdir(), 'hg-abuse-'));
const port = await freePort();
let log = '';
const server = spawn(BIN, [], {
  cwd: dir, stdio: ['ignore', 'ignore', 'pipe'],
  env: { PATH: process.env.PATH, HOST: '127.0.0.1', PORT: String(port), DOMAIN: 'localhost', SECRET: 'b',
    SITE_OWNER_NAME: 'o', SITE_OWNER_URL: 'https://o', SITE_NAME: 'abuse', DB_DIR: dir,
    BLOCK_PRIVATE_ADDRESSES: 'true' },
});
server.stderr.on('data', (d) => { log += d; if (log.length > 1e6) log = log.slice(-5e5); });
const results = [];
const report = (name, value, ok) => { results.push(ok); console.log(`${ok ? 'ok  ' : 'BAD '} ${name}: ${value}`); };
let code = 0;
try {
  for (let i = 0; i < 200 && statusOf(await raw(port, 'GET /static/style.css HTTP/1.1\r\nHost: l\r\n\r\n', 200)) !== '200'; i++) await sleep(50);

  // 1. Oversized fields: a 1 MB name, a 5 MB forward host.
  const bigName = await post(port, '/api/easy/', form({ name: 'n'.repeat(1 << 20), domain: 'localhost', kind: 'forward', host: 'https://x' }));
  report('registration with a 1 MB name', `${bigName.status} ${bigName.body.slice(0, 80).trim()}`, bigName.status !== 201);
  const bigHost = await post(port, '/api/easy/', form({ name: 'big', domain: 'localhost', kind: 'forward', host: 'https://x/' + 'h'.repeat(5 << 20) }));
  report('registration with a 5 MB forward host', `${bigHost.status} ${bigHost.body.slice(0, 80).trim()}`, bigHost.status !== 201);

  // 2. Clients pipelining three first-stage requests for that user, never reading.
  const before = rssMb(server.pid);
  const socks = [];
  const one = 'GET /.well-known/lnurlp/big HTTP/1.1\r\nHost: localhost\r\n\r\n';
  for (let i = 0; i < CLIENTS; i++) {
    const s = net.connect(port, '127.0.0.1');
    s.on('error', () => {});
    s.pause();
    s.write(one + one + one);
    socks.push(s);
  }
  let peak = before;
  for (let i = 0; i < 30; i++) { await sleep(100); peak = Math.max(peak, rssMb(server.pid)); }
  for (const s of socks) s.destroy();
  report(`${CLIENTS} clients pipelining 3 first stages unread`, `resident ${before} MB -> peak ${peak} MB`, peak - before < 200);

  // 3. A form of 2,000,000 fields.
  const cpu0 = cpuSeconds(server.pid);
  const many = await post(port, '/api/easy/', 'a=1&'.repeat(2_000_000) + 'name=x');
  const cpu1 = cpuSeconds(server.pid);
  report('form of 2,000,000 fields', `${many.status}, ${(cpu1 - cpu0).toFixed(2)} CPU-s`, many.status === 400);

  // 4. Smuggling: a body after a Transfer-Encoding that does not end in chunked.
  const inner = 'GET /static/style.css HTTP/1.1\r\nHost: l\r\n\r\n';
  for (const te of ['identity', 'xchunked', 'chunked, identity']) {
    const a = await raw(port, `POST /api/listUsers/ HTTP/1.1\r\nHost: l\r\nTransfer-Encoding: ${te}\r\n\r\n${inner}`);
    const answers = (a.match(/HTTP\/1\.1 \d+/g) || []).join(', ');
    report(`Transfer-Encoding: ${te}`, answers || 'no answer', answers === 'HTTP/1.1 400');
  }

  // 5. A header value of 70,000 bytes.
  const t0 = performance.now();
  const longHeader = await raw(port, `GET /static/style.css HTTP/1.1\r\nHost: l\r\nX-Long: ${'v'.repeat(70000)}\r\n\r\n`, 20000);
  const took = performance.now() - t0;
  report('header value of 70,000 bytes', `${statusOf(longHeader)} after ${took.toFixed(0)} ms`, statusOf(longHeader) === '431');

  // 6. A forward target that is no web address.
  const js = await post(port, '/api/easy/', form({ name: 'js', domain: 'localhost', kind: 'forward', host: 'javascript:alert(1)' }));
  report('forward to javascript:', `${js.status} ${js.body.slice(0, 80).trim()}`, js.status !== 201);

  // 7. A password inside a Sparko URL: the 500 answer and the log.
  const spk = await post(port, '/api/easy/', form({ name: 'spk', domain: 'localhost', kind: 'sparko', host: 'http://user:s3cretpw@127.0.0.1:1' }));
  await sleep(200);
  report('password in a sparko URL', `answer ${spk.body.includes('s3cretpw') ? 'shows' : 'hides'} it, log ${log.includes('s3cretpw') ? 'shows' : 'hides'} it`,
    !spk.body.includes('s3cretpw') && !log.includes('s3cretpw'));

  // 8. A backend on loopback with BLOCK_PRIVATE_ADDRESSES on.
  const lb = await post(port, '/api/easy/', form({ name: 'lb', domain: 'localhost', kind: 'lnbits', host: `http://127.0.0.1:${backendPort}`, key: 'k' }));
  report('lnbits backend on loopback', `${lb.status}, ${backendHits} request(s) reached it`, backendHits === 0 && lb.status !== 201);

  code = results.every(Boolean) ? 0 : 1;
  console.log(code === 0 ? 'PASS' : 'FAIL');
} finally {
  server.kill('SIGKILL');
  backend.close();
  rmSync(dir, { recursive: true, force: true });
}
process.exit(code);
