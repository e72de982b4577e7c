// The deployment files under deploy/: the systemd unit passes
// systemd-analyze verify, and the nginx site example, with a throw-away
// certificate, carries a wallet's whole pay flow over https to the server.
// nginx runs as this test's own process (its own prefix, temp and log
// directories, loopback ports) and is stopped at the end.
import test from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn, spawnSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import https from 'node:https';
import http from 'node:http';
import path from 'node:path';
import tls from 'node:tls';
import { createRequire } from 'node:module';
import { BIN, freePort, startFakeBackends, startServer, tempDir } from './lib.mjs';

const require = createRequire(import.meta.url);
const bolt11 = require('bolt11');
const deploy = path.resolve(path.dirname(new URL(import.meta.url).pathname), '../../../deploy');
const NGINX = ['/usr/sbin/nginx', '/usr/bin/nginx'].find((p) => fs.existsSync(p)) || 'nginx';

test('the systemd unit verifies', (t) => {
  const dir = tempDir('hg-unit-');
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  // The unit names the installed binary; verify checks that it exists.
  const unit = fs.readFileSync(path.join(deploy, 'harrowgap.service'), 'utf8').replaceAll('/usr/local/bin/harrowgap', BIN);
  fs.writeFileSync(path.join(dir, 'harrowgap.service'), unit);
  const r = spawnSync('systemd-analyze', ['verify', path.join(dir, 'harrowgap.service')], { encoding: 'utf8' });
  assert.equal(r.stdout + r.stderr, '');
  assert.equal(r.status, 0);
});

// A self-signed certificate for "localhost", valid for a day.
function certificate(dir) {
  const key = path.join(dir, 'key.pem');
  const cert = path.join(dir, 'cert.pem');
  execFileSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes',
    '-days', '1', '-subj', '/CN=localhost', '-addext', 'subjectAltName=DNS:localhost', '-keyout', key, '-out', cert],
  { stdio: 'ignore' });
  return { key, cert };
}

// Handshakes with the TLS port until nginx answers (failure bound: 10 s).
async function tlsReady(port, ca) {
  const end = Date.now() + 10000;
  for (;;) {
    const ok = await new Promise((resolve) => {
      const s = tls.connect({ host: '127.0.0.1', port, servername: 'localhost', ca }, () => {
        s.end();
        resolve(true);
      });
      s.on('error', () => resolve(false));
    });
    if (ok) return;
    if (Date.now() > end) throw new Error('nginx did not answer on ' + port);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// nginx with the site example pointed at upstreamPort; {tlsPort, httpPort, stop}.
async function startNginx(t, upstreamPort, certs) {
  const prefix = tempDir('hg-nginx-');
  t.after(() => fs.rmSync(prefix, { recursive: true, force: true }));
  fs.mkdirSync(path.join(prefix, 'tmp'));
  fs.mkdirSync(path.join(prefix, 'acme'));
  const ca = fs.readFileSync(certs.cert);
  for (let attempt = 1; ; attempt++) {
    const tlsPort = await freePort();
    const httpPort = await freePort();
    const site = fs.readFileSync(path.join(deploy, 'nginx-harrowgap.conf'), 'utf8')
      .replace('    listen [::]:80;\n', '')
      .replace('    listen [::]:443 ssl http2;\n', '')
      .replace('listen 80;', `listen 127.0.0.1:${httpPort};`)
      .replace('listen 443 ssl http2;', `listen 127.0.0.1:${tlsPort} ssl http2;`)
      .replace('server 127.0.0.1:8080;', `server 127.0.0.1:${upstreamPort};`)
      .replace('/etc/letsencrypt/live/pay.example.com/fullchain.pem', certs.cert)
      .replace('/etc/letsencrypt/live/pay.example.com/privkey.pem', certs.key)
      .replace('root /var/www/html;', `root ${path.join(prefix, 'acme')};`)
      .replaceAll('server_name pay.example.com;', 'server_name localhost;');
    assert.doesNotMatch(site.replace(/^#.*\n/gm, ''), /pay\.example\.com|:8080|\[::\]/);
    const tmp = (n) => `${n}_temp_path ${path.join(prefix, 'tmp', n)};`;
    fs.writeFileSync(path.join(prefix, 'nginx.conf'), [
      process.getuid() === 0 ? 'user root;' : '',
      'worker_processes 1;', `pid ${path.join(prefix, 'nginx.pid')};`, 'error_log stderr warn;',
      'events { worker_connections 64; }',
      `http { access_log ${path.join(prefix, 'access.log')}; ${['client_body', 'proxy', 'fastcgi', 'uwsgi', 'scgi'].map(tmp).join(' ')}`,
      site, '}', ''].join('\n'));
    const proc = spawn(NGINX, ['-p', prefix, '-c', path.join(prefix, 'nginx.conf'), '-g', 'daemon off;'],
      { stdio: ['ignore', 'ignore', 'pipe'] });
    let stderr = '';
    proc.stderr.on('data', (d) => (stderr += d));
    const exited = new Promise((r) => proc.on('exit', r));
    const up = await Promise.race([tlsReady(tlsPort, ca).then(() => true), exited.then(() => false)]);
    if (up) {
      const stop = async () => {
        if (proc.exitCode === null) proc.kill('SIGTERM');
        await exited;
      };
      t.after(stop);
      return { tlsPort, httpPort, prefix, stop };
    }
    if (!/Address already in use/.test(stderr) || attempt === 5) throw new Error('nginx: ' + stderr);
  }
}

// A request through nginx's TLS port as a wallet makes it: SNI and Host
// "localhost", the test certificate as the only trusted one.
function viaTls(port, ca, pathAndQuery, { method = 'GET', body } = {}) {
  return new Promise((resolve, reject) => {
    const req = https.request({
      host: '127.0.0.1', port, servername: 'localhost', ca, method, path: pathAndQuery,
      headers: { Host: 'localhost', ...(body ? { 'Content-Type': 'application/x-www-form-urlencoded' } : {}) },
    }, (res) => {
      let text = '';
      res.on('data', (d) => (text += d));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, text }));
    });
    req.on('error', reject);
    req.end(body);
  });
}

test('nginx site example: TLS in front, a wallet pays over https, plain http is sent to https', async (t) => {
  const fakes = await startFakeBackends();
  t.after(() => fakes.stop());
  const srv = await startServer();
  t.after(() => srv.stop());
  const work = tempDir('hg-cert-');
  t.after(() => fs.rmSync(work, { recursive: true, force: true }));
  const certs = certificate(work);
  const ca = fs.readFileSync(certs.cert);
  const ngx = await startNginx(t, srv.port, certs);

  const form = new URLSearchParams({ name: 'alice', domain: 'localhost', kind: 'lnd', host: fakes.base('lnd'), key: 'deadbeef' });
  const made = await viaTls(ngx.tlsPort, ca, '/api/easy/', { method: 'POST', body: form.toString() });
  assert.equal(made.status, 201, made.text);

  // The wallet's two steps: the pay request, then its callback with an amount.
  const first = await viaTls(ngx.tlsPort, ca, '/.well-known/lnurlp/alice');
  assert.equal(first.status, 200);
  const payRequest = JSON.parse(first.text);
  assert.equal(payRequest.callback, 'https://localhost/.well-known/lnurlp/alice');
  const callback = new URL(payRequest.callback);
  const second = await viaTls(ngx.tlsPort, ca, `${callback.pathname}?amount=21000`);
  assert.equal(second.status, 200);
  const invoice = bolt11.decode(JSON.parse(second.text).pr);
  assert.equal(Number(invoice.millisatoshis), 21000);
  const hashTag = invoice.tags.find((x) => x.tagName === 'purpose_commit_hash');
  assert.equal(hashTag.data, crypto.createHash('sha256').update(payRequest.metadata).digest('hex'));
  assert.equal(second.headers['strict-transport-security'], 'max-age=31536000');

  // Plain http: a redirect to the same path over https.
  const plain = await new Promise((resolve, reject) => {
    http.get({ host: '127.0.0.1', port: ngx.httpPort, path: '/lnaddress', headers: { Host: 'localhost' } }, (res) => {
      res.resume();
      resolve({ status: res.statusCode, location: res.headers.location });
    }).on('error', reject);
  });
  assert.deepEqual(plain, { status: 301, location: 'https://localhost/lnaddress' });
  await ngx.stop();
});
