// A web server of profile pictures for tests, on 127.0.0.1.
//
// Usage: node picture-server.mjs DIR
//   GET /pic/NAME?type=T            the file DIR/NAME, status 200, Content-Type T
//                                   (no Content-Type header at all without type)
//   GET /status/CODE/pic/NAME?type=T  the same with status CODE
//   GET /redirect?to=PATH           302 to PATH (which may redirect again)
//   GET /big?type=T&bytes=N         N zero bytes with Content-Type T
//   anything else                   404, text/plain
//
// Output on stdout: one line, the port number. Runs until it is killed.
import { createServer } from 'node:http';
import { readFile } from 'node:fs/promises';
import { basename, join } from 'node:path';

const dir = process.argv[2] ?? '.';

async function sendFile(res, status, name, type) {
  let body;
  try {
    body = await readFile(join(dir, basename(name)));
  } catch {
    res.writeHead(404, { 'Content-Type': 'text/plain' }).end('no such picture\n');
    return;
  }
  const headers = { 'Content-Length': body.length };
  if (type !== null) headers['Content-Type'] = type;
  res.writeHead(status, headers).end(body);
}

const server = createServer(async (req, res) => {
  const url = new URL(req.url, 'http://127.0.0.1');
  const type = url.searchParams.get('type');
  let m;
  if ((m = /^\/pic\/([^/]+)$/.exec(url.pathname))) {
    await sendFile(res, 200, decodeURIComponent(m[1]), type);
  } else if ((m = /^\/status\/(\d{3})\/pic\/([^/]+)$/.exec(url.pathname))) {
    await sendFile(res, Number(m[1]), decodeURIComponent(m[2]), type);
  } else if (url.pathname === '/redirect') {
    res.writeHead(302, { Location: url.searchParams.get('to') ?? '/' }).end();
  } else if (url.pathname === '/big') {
    const n = Number(url.searchParams.get('bytes') ?? 0);
    const headers = { 'Content-Length': n };
    if (type !== null) headers['Content-Type'] = type;
    res.writeHead(200, headers);
    const chunk = Buffer.alloc(64 * 1024);
    let left = n;
    const pump = () => {
      while (left > 0) {
        const part = left >= chunk.length ? chunk : chunk.subarray(0, left);
        left -= part.length;
        if (!res.write(part)) {
          res.once('drain', pump);
          return;
        }
      }
      res.end();
    };
    res.on('error', () => {});
    pump();
  } else {
    res.writeHead(404, { 'Content-Type': 'text/plain' }).end('not found\n');
  }
});
server.on('clientError', (_err, socket) => socket.destroy());
server.listen(0, '127.0.0.1', () => process.stdout.write(`${server.address().port}\n`));
