// What the benchmark drivers share: one HTTP exchange (request: resolves
// {status, body, ms} and never rejects; a failed request is status 0 with
// the error's text), free ports, the bench's Node peers, the server's
// environment, its process figures and the ending of what a driver started.
import { spawn } from 'node:child_process';
import { readFileSync, readdirSync, rmSync } from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const benchDir = path.dirname(fileURLToPath(import.meta.url));

// A free loopback port (for a server started next).
export function freePort() {
  return new Promise((resolve) => {
    const s = net.createServer();
    s.listen(0, '127.0.0.1', () => { const { port } = s.address(); s.close(() => resolve(port)); });
  });
}

// Runs node on a script of bench/ whose first output line is {"port":N};
// resolves {proc, port}. The process is added to children (ended by the
// caller). wrap(cmd, args) -> [cmd, args] runs it otherwise (under taskset,
// say); own: in a session of its own.
export function startNode(script, argv, children, { wrap = (c, a) => [c, a], own = false } = {}) {
  return new Promise((resolve, reject) => {
    const p = spawn(...wrap(process.execPath, [path.join(benchDir, script), ...argv]), { stdio: ['ignore', 'pipe', 'inherit'], detached: own });
    children.push(p);
    let buf = '';
    p.stdout.on('data', (d) => {
      buf += d;
      const i = buf.indexOf('\n');
      if (i >= 0) resolve({ proc: p, port: JSON.parse(buf.slice(0, i)).port });
    });
    p.on('exit', () => reject(new Error(script + ' exited')));
  });
}

// The environment of a benchmark's server on 127.0.0.1:port with its store in dir.
export function serverEnv(port, dir) {
  return {
    PATH: process.env.PATH, HOST: '127.0.0.1', PORT: String(port), DOMAIN: 'localhost', SECRET: 'bench',
    SITE_OWNER_NAME: 'o', SITE_OWNER_URL: 'https://o', SITE_NAME: 'bench', DB_DIR: dir, RELAYS: 'ws://127.0.0.1:1',
  };
}

// Threads, resident memory (kB) and open descriptors of a process.
export function procStatus(pid) {
  const t = readFileSync(`/proc/${pid}/status`, 'utf8');
  const num = (k) => Number(new RegExp(`^${k}:\\s+(\\d+)`, 'm').exec(t)?.[1] ?? 0);
  let fds = 0;
  try { fds = readdirSync(`/proc/${pid}/fd`).length; } catch {}
  return { threads: num('Threads'), rssKb: num('VmRSS'), fds };
}

// Ends the children still running (by pid), the agent's connections, and
// removes the folders (after a moment: a killed server's store may still
// be open).
export async function endAll(children, agent, dirs = []) {
  for (const c of children) if (c.exitCode === null) process.kill(c.pid, 'SIGKILL');
  agent.destroy();
  if (dirs.length) await new Promise((r) => setTimeout(r, 200));
  for (const d of dirs) rmSync(d, { recursive: true, force: true });
}

export function request(url, { method = 'GET', body, headers = {}, via, timeout = 60000, localAddress } = {}) {
  return new Promise((resolve) => {
    const t0 = performance.now();
    const req = http.request(url, { method, headers, agent: via, timeout, localAddress }, (res) => {
      let data = '';
      res.on('data', (d) => (data += d));
      res.on('end', () => resolve({ status: res.statusCode, body: data, ms: performance.now() - t0 }));
    });
    req.on('timeout', () => req.destroy(new Error('timeout')));
    req.on('error', (e) => resolve({ status: 0, body: String(e), ms: performance.now() - t0 }));
    if (body) req.write(body);
    req.end();
  });
}

// Waits until something accepts on 127.0.0.1:port (up to 20 s); whether it did.
export async function waitForPort(port) {
  for (let i = 0; i < 400; i++) {
    const ok = await new Promise((r) => { const s = net.connect(port, '127.0.0.1'); s.on('connect', () => { s.destroy(); r(true); }); s.on('error', () => r(false)); });
    if (ok) return true;
    await new Promise((r) => setTimeout(r, 50));
  }
  return false;
}
