// A small HTTP(S) server for the outbound HTTP client's tests.
//
//   node https-test-server.mjs [--cert cert.pem --key key.pem]
//
// Listens on 127.0.0.1 on a port it picks and prints one JSON line
// {"port":N,"tls":bool}. Routes:
//   ANY  /echo            200, JSON {method, url, headers (raw name/value pairs
//                         as received), body, peerPort (the client's port)}
//   GET  /big?n=N         200 with N bytes of "x"
//   GET  /redirect?to=URL 302 to URL (header "X-Hop: 1"); the final answer of
//                         /echo carries "X-Final: 1"
//   GET  /hang            never answers
//   GET  /status/CODE     that status with the body "status CODE"
import http from 'node:http';
import https from 'node:https';
import fs from 'node:fs';

const args = process.argv.slice(2);
const opt = (name) => { const i = args.indexOf(name); return i >= 0 ? args[i + 1] : undefined; };
const cert = opt('--cert');
const key = opt('--key');

function handler(req, res) {
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', () => {
    const u = new URL(req.url, 'http://x');
    const body = Buffer.concat(chunks).toString('utf8');
    const headers = [];
    for (let i = 0; i < req.rawHeaders.length; i += 2) headers.push([req.rawHeaders[i], req.rawHeaders[i + 1]]);
    if (u.pathname === '/echo') {
      res.writeHead(200, { 'Content-Type': 'application/json', 'X-Final': '1' });
      res.end(JSON.stringify({ method: req.method, url: req.url, headers, body, peerPort: req.socket.remotePort }));
    } else if (u.pathname === '/big') {
      res.writeHead(200, { 'Content-Type': 'text/plain' });
      res.end('x'.repeat(Number(u.searchParams.get('n') || '0')));
    } else if (u.pathname === '/redirect') {
      res.writeHead(302, { Location: u.searchParams.get('to'), 'X-Hop': '1' });
      res.end();
    } else if (u.pathname === '/hang') {
      // no answer
    } else if (u.pathname.startsWith('/status/')) {
      const code = Number(u.pathname.slice(8));
      res.writeHead(code, { 'Content-Type': 'text/plain' });
      res.end(`status ${code}`);
    } else {
      res.writeHead(404);
      res.end('not found');
    }
  });
}

const server = cert
  ? https.createServer({ cert: fs.readFileSync(cert), key: fs.readFileSync(key) }, handler)
  : http.createServer(handler);
server.listen(0, '127.0.0.1', () => {
  process.stdout.write(JSON.stringify({ port: server.address().port, tls: !!cert }) + '\n');
});
