// One HTTP exchange for the benchmarks: resolves {status, body, ms} and
// never rejects (a failed request is status 0 with the error's text).
import http from 'node:http';
import net from 'node:net';

export function request(url, { method = 'GET', body, headers = {}, via, timeout = 60000 } = {}) {
  return new Promise((resolve) => {
    const t0 = performance.now();
    const req = http.request(url, { method, headers, agent: via, timeout }, (res) => {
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
