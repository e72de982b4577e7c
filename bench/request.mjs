// One HTTP exchange for the benchmarks: resolves {status, body, ms} and
// never rejects (a failed request is status 0 with the error's text).
import http from 'node:http';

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
