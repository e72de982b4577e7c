// A tiny SOCKS5 proxy (no authentication, CONNECT only) for tests.
//
//   node socks5.mjs
//
// Listens on 127.0.0.1 on a port it picks and prints one JSON line
// {"port":N,"control":M}. Every CONNECT is recorded; a host name (ATYP 3)
// that ends in ".onion" is connected to 127.0.0.1 on the requested port,
// any other target as asked. The control port answers
//   GET /__requests  JSON array of {atyp, host, port} in arrival order
import net from 'node:net';
import http from 'node:http';

const requests = [];

const proxy = net.createServer((sock) => {
  let buf = Buffer.alloc(0);
  let stage = 0;
  const onData = (d) => {
    buf = Buffer.concat([buf, d]);
    if (stage === 0) {
      if (buf.length < 2 || buf.length < 2 + buf[1]) return;
      if (buf[0] !== 5) return sock.destroy();
      buf = buf.subarray(2 + buf[1]);
      sock.write(Buffer.from([5, 0]));
      stage = 1;
    }
    if (stage === 1) {
      if (buf.length < 5) return;
      const atyp = buf[3];
      let host, end;
      if (atyp === 1) { end = 4 + 4; if (buf.length < end + 2) return; host = [...buf.subarray(4, 8)].join('.'); }
      else if (atyp === 3) { end = 5 + buf[4]; if (buf.length < end + 2) return; host = buf.subarray(5, end).toString('latin1'); }
      else if (atyp === 4) { end = 4 + 16; if (buf.length < end + 2) return; host = buf.subarray(4, 20).toString('hex').match(/.{4}/g).join(':'); }
      else return sock.destroy();
      const port = buf.readUInt16BE(end);
      const rest = buf.subarray(end + 2);
      requests.push({ atyp, host, port });
      stage = 2;
      sock.removeListener('data', onData);
      const target = host.endsWith('.onion') ? '127.0.0.1' : host;
      const up = net.connect(port, target, () => {
        sock.write(Buffer.from([5, 0, 0, 1, 127, 0, 0, 1, 0, 0]));
        if (rest.length) up.write(rest);
        sock.pipe(up);
        up.pipe(sock);
      });
      up.on('error', () => { sock.end(Buffer.from([5, 5, 0, 1, 0, 0, 0, 0, 0, 0])); });
      sock.on('error', () => up.destroy());
    }
  };
  sock.on('data', onData);
  sock.on('error', () => {});
});

const control = http.createServer((req, res) => {
  if (req.url === '/__requests') {
    res.writeHead(200, { 'Content-Type': 'application/json' });
    res.end(JSON.stringify(requests));
  } else {
    res.writeHead(404);
    res.end();
  }
});

proxy.listen(0, '127.0.0.1', () => {
  control.listen(0, '127.0.0.1', () => {
    process.stdout.write(JSON.stringify({ port: proxy.address().port, control: control.address().port }) + '\n');
  });
});
