// Helpers for end-to-end tests: start the built server binary on a free
// loopback port with a fresh store, wait until it listens, and stop it.
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

export const BIN = process.env.HARROWGAP_BIN || path.resolve('build/harrowgap');

export function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

export function tempDir(prefix = 'hg-e2e-') {
  return mkdtempSync(path.join(os.tmpdir(), prefix));
}

export function baseEnv(port, dir, extra = {}) {
  return {
    PATH: process.env.PATH,
    HOST: '127.0.0.1',
    PORT: String(port),
    DOMAIN: 'localhost',
    SECRET: 'e2e-secret',
    SITE_OWNER_NAME: 'Owner',
    SITE_OWNER_URL: 'https://owner.example',
    SITE_NAME: 'e2e',
    DB_DIR: dir,
    RELAYS: 'ws://127.0.0.1:1',
    ...extra,
  };
}

// Runs the binary to completion (for start-up failures); resolves {code, stderr}.
export function runToExit(env, cwd, timeoutMs = 20000) {
  return new Promise((resolve) => {
    const p = spawn(BIN, [], { env, cwd, stdio: ['ignore', 'pipe', 'pipe'] });
    let stderr = '';
    let stdout = '';
    p.stderr.on('data', (d) => (stderr += d));
    p.stdout.on('data', (d) => (stdout += d));
    const t = setTimeout(() => p.kill('SIGKILL'), timeoutMs);
    p.on('exit', (code, signal) => {
      clearTimeout(t);
      resolve({ code, signal, stderr, stdout });
    });
  });
}

// Starts the built server on a free port. freePort() only finds a port that
// was free a moment ago: another process may take it before the server
// binds it. So the server counts as up once it logs its own "listening" line
// for that port (a foreign listener cannot pass for it), and a start that
// failed with "address already in use" is tried again on another port.
// nextPort (tests of this helper) hands out the ports to try.
export async function startServer(extraEnv = {}, { cwd, nextPort = freePort } = {}) {
  const dir = tempDir();
  for (let attempt = 1; ; attempt++) {
    const started = await startOnce(dir, extraEnv, cwd, await nextPort());
    if (started.ok) return started.server;
    const inUse = /address already in use/i.test(started.stderr) && extraEnv.PORT === undefined;
    if (!inUse || attempt === 5) {
      rmSync(dir, { recursive: true, force: true });
      throw new Error(started.why + ': ' + started.stderr);
    }
  }
}

async function startOnce(dir, extraEnv, cwd, port) {
  const env = baseEnv(port, dir, extraEnv);
  const proc = spawn(BIN, [], { env, cwd: cwd || dir, stdio: ['ignore', 'pipe', 'pipe'] });
  const out = { stderr: '', stdout: '' };
  proc.stderr.on('data', (d) => (out.stderr += d));
  proc.stdout.on('data', (d) => (out.stdout += d));
  const exited = new Promise((r) => proc.on('exit', (code) => r(code)));
  const closed = new Promise((r) => proc.on('close', r));  // exited, and its output all read
  const listening = new RegExp(`\\blistening\\b.*addr=\\S*:${env.PORT}(\\s|$)`, 'm');
  const deadline = Date.now() + 20000;
  for (;;) {
    if (proc.exitCode !== null || proc.signalCode !== null) {
      await closed;
      return { ok: false, why: 'server exited', stderr: out.stderr };
    }
    if (listening.test(out.stderr)) break;
    if (Date.now() > deadline) {
      proc.kill('SIGKILL');
      await closed;
      return { ok: false, why: 'server did not listen', stderr: out.stderr };
    }
    await Promise.race([exited, new Promise((r) => setTimeout(r, 20))]);
  }
  return { ok: true, server: serverHandle(port, dir, env, proc, out, exited) };
}

function serverHandle(port, dir, env, proc, out, exited) {
  const url = `http://127.0.0.1:${port}`;
  return {
    url, port, dir, env, proc, out,
    async stop() {
      if (proc.exitCode === null) {
        proc.kill('SIGTERM');
        const t = setTimeout(() => proc.kill('SIGKILL'), 3000);
        await exited;
        clearTimeout(t);
      }
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

// Raw HTTP/1.1 exchange, for requests fetch() refuses to send.
export function rawRequest(port, text, timeoutMs = 5000) {
  return new Promise((resolve) => {
    const s = net.connect(port, '127.0.0.1');
    let data = '';
    s.on('connect', () => s.write(text));
    s.on('data', (d) => (data += d));
    s.on('close', () => resolve(data));
    s.on('error', () => resolve(data));
    setTimeout(() => s.destroy(), timeoutMs);
  });
}

// Starts tests/node/fake-backends.mjs; resolves {ports, url(kind), control helpers, stop}.
export async function startFakeBackends(args = []) {
  const script = path.resolve(path.dirname(new URL(import.meta.url).pathname), '../fake-backends.mjs');
  const proc = spawn(process.execPath, [script, ...args], { stdio: ['ignore', 'pipe', 'pipe'] });
  const ports = await new Promise((resolve, reject) => {
    let buf = '';
    proc.stdout.on('data', (d) => {
      buf += d;
      const nl = buf.indexOf('\n');
      if (nl >= 0) resolve(JSON.parse(buf.slice(0, nl)));
    });
    proc.on('exit', (c) => reject(new Error('fake backends exited ' + c)));
  });
  const scheme = ports.tls ? 'https' : 'http';
  const base = (kind) => `${scheme}://127.0.0.1:${ports[kind]}`;
  const control = async (kind, p, body) => {
    const r = await fetch(`${base(kind)}${p}`, body === undefined ? {} : { method: 'POST', body: JSON.stringify(body) });
    return r.json().catch(() => null);
  };
  return {
    ports, base,
    requests: (kind) => control(kind, '/__requests'),
    invoices: (kind) => control(kind, '/__invoices'),
    mode: (kind, m) => control(kind, '/__mode', m),
    reset: (kind) => control(kind, '/__reset', {}),
    settle: (kind, hash, at) => control(kind, `/__settle/${hash}`, at === undefined ? {} : { at }),
    stop() { proc.kill('SIGKILL'); },
  };
}

// POSTs an URL-encoded form.
export function postForm(url, fields) {
  return fetch(url, {
    method: 'POST',
    headers: { 'Content-Type': 'application/x-www-form-urlencoded' },
    body: new URLSearchParams(fields).toString(),
  });
}

// A gate for a fake peer's answers: a handler awaits pass(), which holds
// it until open(); asked resolves at the first handler that arrives.
export function gate() {
  let opened, firstAsked;
  const open = new Promise((r) => (opened = r));
  const asked = new Promise((r) => (firstAsked = r));
  return {
    asked,
    pass() {
      firstAsked();
      return open;
    },
    open: () => opened(),
  };
}

// Sends one HTTP request: written resolves once the whole request is on
// the socket (with the server), answer with {status, text}.
export function sendRequest(url, { method = 'GET', headers = {}, body = '' } = {}) {
  let sent;
  const written = new Promise((r) => (sent = r));
  const answer = new Promise((resolve, reject) => {
    const req = http.request(url, { method, headers: { ...headers, 'Content-Length': Buffer.byteLength(body) } }, (res) => {
      let text = '';
      res.setEncoding('utf8');
      res.on('data', (d) => (text += d));
      res.on('end', () => resolve({ status: res.statusCode, text }));
    });
    req.on('error', reject);
    req.end(body, () => sent());
  });
  return { written, answer };
}

// Polls fn until it returns a truthy value or the time is up.
export async function eventually(fn, timeoutMs = 20000, stepMs = 100) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) return v;
    await new Promise((r) => setTimeout(r, stepMs));
  }
}

// Starts tests/node/relay.mjs with an events file; resolves {url, events(),
// received(type) (how many messages of that type arrived so far), stop}.
export async function startRelay(args = []) {
  const script = path.resolve(path.dirname(new URL(import.meta.url).pathname), '../relay.mjs');
  const dir = tempDir('hg-relay-');
  const file = path.join(dir, 'events.jsonl');
  const proc = spawn(process.execPath, [script, `--events-file=${file}`, ...args], { stdio: ['pipe', 'pipe', 'pipe'] });
  let out = '';
  const port = await new Promise((resolve, reject) => {
    proc.stdout.on('data', (d) => {
      out += d;
      const nl = out.indexOf('\n');
      if (nl >= 0) resolve(Number(out.slice(0, nl)));
    });
    proc.on('exit', (c) => reject(new Error('relay exited ' + c)));
  });
  const { readFileSync, existsSync } = await import('node:fs');
  return {
    url: `ws://127.0.0.1:${port}`,
    received: (type) => out.split('\n').filter((l) => l === `recv ${type}`).length,
    // A control line on the relay's stdin (--mode=hold: "release", "pass").
    send: (line) => proc.stdin.write(line + '\n'),
    events() {
      if (!existsSync(file)) return [];
      return readFileSync(file, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l));
    },
    stop() { proc.kill('SIGKILL'); rmSync(dir, { recursive: true, force: true }); },
  };
}
