// The registration pages in a real browser: headless Chromium (driven by
// playwright-core) against the built server and the fake LND. Every request
// to another host is refused and recorded: the pages must work on what the
// server itself serves (its scripts are the pinned npm releases, byte for
// byte), so the test needs no network.
import test from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { createRequire } from 'node:module';
import { chromium } from 'playwright-core';
import jsQR from 'jsqr';
import { BIN, startServer, startFakeBackends, rawRequest } from './lib.mjs';

const require = createRequire(import.meta.url);
const pinOf = (key) => crypto.createHmac('sha256', 'e2e-secret').update(key).digest('hex');
const macaroonHex = Buffer.from('macaroon-bytes').toString('hex');

// The scripts the server serves and the pinned npm files they must equal.
const served = {
  '/static/vue.global.prod.js': require.resolve('vue/dist/vue.global.prod.js'),
  '/static/qrious.min.js': require.resolve('qrious/dist/qrious.min.js'),
};
const shots = path.join(path.dirname(BIN), 'screenshots');

function chromiumOnPath() {
  for (const dir of (process.env.PATH || '').split(path.delimiter)) {
    const file = path.join(dir, 'chromium');
    try {
      fs.accessSync(file, fs.constants.X_OK);
      return file;
    } catch {}
  }
  throw new Error('chromium not found on PATH');
}

async function launch(t) {
  const browser = await chromium.launch({
    executablePath: chromiumOnPath(),
    headless: true,
    args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
  });
  t.after(() => browser.close());
  return browser;
}

// A page whose requests to any other host are refused and recorded in
// `outside`; it collects the page's script errors and what the page's
// Content-Security-Policy refused, and the server's paths it asked for.
async function openPage(browser, srv, { width = 1280, clock = false, javaScriptEnabled = true } = {}) {
  const context = await browser.newContext({ viewport: { width, height: 900 }, javaScriptEnabled });
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: srv.url });
  const outside = [];
  const local = [];
  await context.route('**/*', (route) => {
    const url = route.request().url();
    if (url.startsWith(srv.url + '/')) {
      local.push(new URL(url).pathname);
      return route.continue();
    }
    if (!url.startsWith('data:')) outside.push(url);
    return route.abort();
  });
  context.setDefaultTimeout(10000);
  const page = await context.newPage();
  if (clock) await page.clock.install();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  page.on('console', (m) => {
    if (/Content Security Policy/.test(m.text())) errors.push(m.text());
  });
  return { page, errors, outside, local, context };
}

// The names of the form's fields, in document order, with the label of each.
function formFields(page) {
  return page.$$eval('form [name]', (els) => els.map((el) => {
    const label = el.id ? document.querySelector(`label[for="${el.id}"]`) : el.closest('label');
    return [el.getAttribute('name'), label ? label.textContent.trim() : ''];
  }));
}

const kindFields = {
  lnbits: [['host', 'Host (Protocol + IP or Domain + Port)'], ['key', 'Key']],
  lnd: [['host', 'LND REST Host (Protocol + IP/Domain + Port)'], ['key', 'Invoice Macaroon (Hex)']],
  commando: [['nodeid', 'Node ID (pubkey)'], ['host', 'Node IP + Port'], ['rune', 'Rune']],
  sparko: [['host', 'Host (Protocol + IP or Domain + Port)'], ['key', 'Key']],
  eclair: [['host', 'Host (Protocol + IP or Domain + Port)']],
  lnpay: [['pak', 'Public Access Key (pak)'], ['waki', 'Wallet Invoice Key (waki)']],
  forward: [['host', 'Forward URl']],
};
const npub = ['npub', 'Nostr npub (optional for Nostr services)'];
const notify = [['notifycomments', 'Zaps with Comments'], ['notifyzaps', 'Zaps without Comments'], ['notifynonzaps', 'Non-Zaps']];

// Polls the page until fn's value equals want (the page's own clock may be
// stopped, so the waiting is done here).
async function until(fn, want) {
  const end = Date.now() + 5000;
  let v;
  while ((v = await fn()) !== want && Date.now() < end) await new Promise((r) => setTimeout(r, 20));
  assert.equal(v, want);
}

// Submits the form and resolves the answer of "/grab".
async function submit(page) {
  const [resp] = await Promise.all([page.waitForNavigation(), page.click('button.submit')]);
  return resp;
}

async function fillLnd(page, fakes, name) {
  await page.fill('#name', name);
  await page.selectOption('#kind', 'lnd');
  await page.fill('#host', fakes.base('lnd'));
  await page.fill('#key', macaroonHex);
}

test('index page: the kinds and their fields; register, change with the PIN, refuse a wrong PIN', async (t) => {
  fs.mkdirSync(shots, { recursive: true });
  const fakes = await startFakeBackends();
  t.after(() => fakes.stop());
  const srv = await startServer();
  t.after(() => srv.stop());
  const browser = await launch(t);
  const { page, errors, outside, local } = await openPage(browser, srv, { clock: true });

  await page.goto(srv.url + '/lnaddress');
  assert.equal(await page.title(), 'Harrowgap - Federated Lightning Address Server with Nostr Support');
  assert.equal(await page.textContent('h1.title'), 'e2e');
  assert.equal(await page.textContent('.owner-name'), 'Owner');
  assert.equal(await page.getAttribute('.owner-button', 'href'), 'https://owner.example');
  assert.equal(await page.getAttribute('.owner-button', 'target'), '_blank');

  // No kind chosen at first; the options in order, the first disabled.
  assert.equal(await page.inputValue('#kind'), '');
  assert.deepEqual(await page.$$eval('#kind option', (os) => os.map((o) => [o.value, o.textContent, o.disabled])), [
    ['', 'Please select one:', true], ['lnbits', 'LNbits', false], ['lnd', 'LND', false],
    ['commando', 'Commando (CLN)', false], ['sparko', 'Sparko (CLN)', false], ['eclair', 'Eclair', false],
    ['lnpay', 'LNPay', false], ['forward', 'Forward', false],
  ]);
  // One domain: "@domain" as text, no domain field; the box checked, no PIN field.
  assert.equal((await page.textContent('.domain-wrapper')).trim(), '@localhost');
  assert.equal(await page.$('[name="domain"]'), null);
  assert.equal(await page.isChecked('input[type="checkbox"]:not([name])'), true);
  assert.deepEqual(await formFields(page), [['name', 'Desired Username'], ['kind', 'Node Backend Type'], npub, ...notify]);
  assert.deepEqual(await page.$$eval('#nostrnotifications input', (is) => is.map((i) => i.checked)), [false, false, true]);
  assert.equal(await page.textContent('#nostrnotifications .bold-small'), 'Get notifed on Nostr');
  assert.equal(await page.isVisible('button.submit'), true);

  // Each kind shows exactly its fields: commando's below the check box, the others above it.
  for (const [kind, fields] of Object.entries(kindFields)) {
    await page.selectOption('#kind', kind);
    assert.deepEqual(await formFields(page), [['name', 'Desired Username'], ['kind', 'Node Backend Type'], ...fields, npub, ...notify], kind);
    const below = await page.$$eval('form [name]', (els, box) => {
      const b = document.querySelector(box);
      return els.filter((el) => b.compareDocumentPosition(el) & Node.DOCUMENT_POSITION_FOLLOWING).map((el) => el.name);
    }, 'input[type="checkbox"]:not([name])');
    assert.deepEqual(below.filter((n) => !['npub', ...notify.map((x) => x[0])].includes(n)),
      kind === 'commando' ? ['nodeid', 'host', 'rune'] : [], kind);
    assert.equal(/these instructions/.test(await page.textContent('form')), kind === 'eclair', kind);
  }
  await page.reload();
  assert.equal(await page.inputValue('#kind'), '');
  await page.screenshot({ path: path.join(shots, 'index-1280.png'), fullPage: true });
  await page.setViewportSize({ width: 375, height: 800 });
  await page.screenshot({ path: path.join(shots, 'index-375.png'), fullPage: true });
  await page.setViewportSize({ width: 1280, height: 900 });

  // A new LND address.
  await fillLnd(page, fakes, 'Alice');
  let resp = await submit(page);
  assert.equal(resp.status(), 200);
  const pin = pinOf('alice@localhost');
  assert.equal(await page.title(), 'Lightning Address Saved | e2e');
  assert.equal(await page.textContent('h1.title'), 'Success!');
  assert.equal(await page.textContent('.card b'), 'Alice@localhost');
  assert.match(await page.textContent('.card .description'), /Alice@localhost is your new Lightning Address!/);
  assert.equal(await page.textContent('#pin'), pin);
  const issued = await fakes.invoices('lnd');
  assert.equal(issued.length, 1);
  assert.equal(await page.textContent('#invoice'), issued[0].bolt11);
  // The QR code is drawn, 300 px, and reads back as the invoice.
  const qr = await page.$eval('#qr', (c) => {
    const d = c.getContext('2d').getImageData(0, 0, c.width, c.height);
    return { w: c.width, h: c.height, data: Array.from(d.data) };
  });
  assert.deepEqual([qr.w, qr.h], [300, 300]);
  const code = jsQR(Uint8ClampedArray.from(qr.data), qr.w, qr.h);
  assert.equal(code && code.data, issued[0].bolt11);
  // The copy button puts the PIN on the clipboard and says so for 5 seconds.
  await page.click('button.copy-button');
  const button = () => page.textContent('button.copy-button');
  await until(button, 'Copied!');
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), pin);
  await page.clock.runFor(4900);
  assert.equal(await page.textContent('button.copy-button'), 'Copied!');
  await page.clock.runFor(200);
  await until(button, 'Copy Secret PIN');
  await page.screenshot({ path: path.join(shots, 'success-1280.png'), fullPage: true });
  await page.setViewportSize({ width: 375, height: 800 });
  await page.screenshot({ path: path.join(shots, 'success-375.png'), fullPage: true });
  await page.setViewportSize({ width: 1280, height: 900 });

  // Back to the form: no kind chosen and the box checked, whatever the
  // browser restores; with the box unchecked and the PIN the address changes.
  await page.goBack();
  assert.equal(await page.inputValue('#kind'), '');
  assert.equal(await page.isChecked('input[type="checkbox"]:not([name])'), true);
  await page.setChecked('input[type="checkbox"]:not([name])', false);
  assert.deepEqual((await formFields(page)).map((f) => f[0]).filter((n) => n === 'pin'), ['pin']);
  await fillLnd(page, fakes, 'alice');
  await page.fill('#pin', pin);
  resp = await submit(page);
  assert.equal(resp.status(), 200);
  assert.equal(await page.textContent('#pin'), pin);
  assert.equal((await fakes.invoices('lnd')).length, 2);

  // A wrong PIN: the form again, the refusal in words, the typed fields
  // kept but neither the key nor the PIN.
  await page.goBack();
  await page.setChecked('input[type="checkbox"]:not([name])', false);
  await fillLnd(page, fakes, 'alice');
  await page.fill('#npub', 'npub1kept');
  await page.fill('#pin', pin.toUpperCase());
  resp = await submit(page);
  assert.equal(resp.status(), 500);
  assert.equal(resp.headers()['content-type'], 'text/html');
  assert.equal(await page.textContent('p.error'),
    'This name is already registered. To change its settings, untick "This is a new Lightning Address" and enter the secret PIN you got when you registered it.');
  assert.deepEqual([await page.inputValue('#name'), await page.inputValue('#kind'), await page.inputValue('#host'),
    await page.inputValue('#key'), await page.inputValue('#npub')], ['alice', 'lnd', fakes.base('lnd'), '', 'npub1kept']);
  assert.equal(await page.isChecked('input[type="checkbox"]:not([name])'), false);
  assert.equal(await page.inputValue('#pin'), '');
  assert.equal((await fakes.invoices('lnd')).length, 2);
  await page.screenshot({ path: path.join(shots, 'refused-1280.png'), fullPage: true });
  await page.setViewportSize({ width: 375, height: 800 });
  await page.screenshot({ path: path.join(shots, 'refused-375.png'), fullPage: true });

  assert.deepEqual(errors, []);
  assert.deepEqual(outside, []);
  assert.deepEqual([...new Set(local)].filter((p) => p.startsWith('/static/')).sort(), [
    '/static/fonts.css', '/static/pt-sans-bold.ttf', '/static/pt-sans-regular.ttf', '/static/qrious.min.js',
    '/static/style.css', '/static/vue.global.prod.js']);
});

test('settings steer the form: registration off, two domains, no notifications; markup in settings is text', async (t) => {
  const evil = '<img src=x onerror="window.pwned=1">';
  const srv = await startServer({
    ALLOW_REGISTRATION: 'false',
    DOMAIN: 'one.example,two.example',
    NOTIFY_NOSTR_USERS: 'false',
    SITE_NAME: evil,
    SITE_OWNER_NAME: '</script><script>window.pwned=2</script>',
  });
  t.after(() => srv.stop());
  const browser = await launch(t);
  const { page, errors } = await openPage(browser, srv);
  await page.goto(srv.url + '/lnaddress');

  assert.equal(await page.textContent('h1.title'), evil);
  assert.equal(await page.textContent('.owner-name'), '</script><script>window.pwned=2</script>');
  assert.equal(await page.evaluate(() => window.pwned), undefined);
  assert.deepEqual(await page.$$eval('select[name="domain"] option', (os) => os.map((o) => [o.value, o.textContent])),
    [['one.example', 'one.example'], ['two.example', 'two.example']]);
  assert.equal(await page.$('#nostrnotifications'), null);
  assert.equal(await page.$('[name^="notify"]'), null);
  const deactivated = 'Registration has been deactivated by adminsitrator for this domain';
  assert.equal(await page.isVisible('button.submit'), false);
  assert.equal(await page.isVisible(`text=${deactivated}`), true);
  await page.setViewportSize({ width: 375, height: 800 });
  await page.screenshot({ path: path.join(shots, 'index-two-domains-375.png'), fullPage: true });
  await page.setViewportSize({ width: 1280, height: 900 });
  await page.screenshot({ path: path.join(shots, 'index-two-domains-1280.png'), fullPage: true });
  await page.setChecked('input[type="checkbox"]:not([name])', false);
  assert.equal(await page.isVisible('button.submit'), true);
  assert.equal(await page.isVisible(`text=${deactivated}`), false);
  assert.deepEqual(errors, []);
});

test('a name with markup is refused, and the page runs none of it', async (t) => {
  const srv = await startServer();
  t.after(() => srv.stop());
  const browser = await launch(t);
  const { page, errors } = await openPage(browser, srv);
  await page.goto(srv.url + '/lnaddress');
  const name = '</script><script>window.pwned=1</script>{{ 7*7 }}';
  await page.fill('#name', name);
  await page.selectOption('#kind', 'forward');
  await page.fill('#host', 'https://other.example/.well-known/lnurlp/x');
  const resp = await submit(page);
  assert.equal(resp.status(), 500);
  assert.equal(await resp.text(), 'invalid name: use 1 to 64 of a-z 0-9 - _ .');
  assert.equal(await page.evaluate(() => window.pwned), undefined);
  assert.equal(await (await fetch(srv.url + '/api/listUsers/')).text(), '');
  assert.deepEqual(errors, []);
});

test('bad form bodies: too large, broken multipart, repeated fields', async (t) => {
  const srv = await startServer();
  t.after(() => srv.stop());
  const grab = srv.url + '/grab';
  const users = async () => (await fetch(srv.url + '/api/listUsers/')).text();
  const multipart = (boundary, body) => fetch(grab, {
    method: 'POST', headers: { 'Content-Type': `multipart/form-data; boundary=${boundary}` }, body,
  });
  const part = (name, value) => `--B\r\nContent-Disposition: form-data; name="${name}"\r\n\r\n${value}\r\n`;
  const noName = '<p class="error" role="alert" v-pre>Please enter the name you want before the @.</p>';

  // Above the server's body limit, and a 10 MB field under it: 413, nothing stored.
  assert.match(await rawRequest(srv.port, 'POST /grab HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n' +
    `Content-Length: ${11 << 20}\r\n\r\nname=big&kind=forward&host=hhhh`), /^HTTP\/1\.1 413 /);
  let r = await multipart('B', part('name', 'big') + part('kind', 'forward') + part('host', 'h'.repeat(10_000_000)) + '--B--\r\n');
  assert.equal(r.status, 413);
  assert.equal(await r.text(), '413 Request Entity Too Large');

  // A boundary that is not the body's, and a body without its end: no fields at all.
  for (const [boundary, body] of [['C', part('name', 'mp') + part('kind', 'forward') + '--B--\r\n'],
    ['B', part('name', 'mp') + part('kind', 'forward')]]) {
    r = await multipart(boundary, body);
    assert.equal(r.status, 500);
    assert.equal(r.headers.get('content-type'), 'text/html');
    assert.ok((await r.text()).includes(noName));
  }
  assert.equal(await users(), '');

  // Repeated fields: the first value counts.
  r = await fetch(grab, {
    method: 'POST', headers: { 'Content-Type': 'application/x-www-form-urlencoded' },
    body: 'name=first&name=second&kind=forward&kind=lnd&host=https%3A%2F%2Fx.example',
  });
  assert.equal(r.status, 200);
  assert.equal(await users(), 'first@localhost\n');
});

test('scripts off: the form registers as a plain HTML form and the success page shows address and PIN', async (t) => {
  const fakes = await startFakeBackends();
  t.after(() => fakes.stop());
  const srv = await startServer();
  t.after(() => srv.stop());
  const browser = await launch(t);
  const { page, outside } = await openPage(browser, srv, { javaScriptEnabled: false });
  await page.goto(srv.url + '/lnaddress');
  assert.equal(await page.textContent('h1.title'), 'e2e');
  assert.equal((await page.textContent('.domain-wrapper')).trim(), '@localhost');
  assert.doesNotMatch(await page.innerText('body'), /\{\{|\[\[/);
  await page.screenshot({ path: path.join(shots, 'index-noscript-1280.png'), fullPage: true });

  // A refused form first (no kind): the form again with the name kept.
  await page.fill('#name', 'Bob');
  let [resp] = await Promise.all([page.waitForNavigation(), page.click('button.submit')]);
  assert.equal(resp.status(), 500);
  assert.equal(await page.textContent('p.error'), 'Please choose the type of your node\'s backend.');
  assert.equal(await page.inputValue('#name'), 'Bob');

  await page.selectOption('#kind', 'lnd');
  await page.fill('#plain-host', fakes.base('lnd'));
  await page.fill('#plain-key', macaroonHex);
  [resp] = await Promise.all([page.waitForNavigation(), page.click('button.submit')]);
  assert.equal(resp.status(), 200);
  assert.equal(await page.textContent('.card b'), 'Bob@localhost');
  assert.equal(await page.textContent('#pin'), pinOf('bob@localhost'));
  const issued = await fakes.invoices('lnd');
  assert.equal(issued.length, 1);
  assert.equal(await page.textContent('#invoice'), issued[0].bolt11);
  assert.doesNotMatch(await page.innerText('body'), /\{\{|\[\[/);
  await page.screenshot({ path: path.join(shots, 'success-noscript-1280.png'), fullPage: true });
  await page.setViewportSize({ width: 375, height: 800 });
  await page.screenshot({ path: path.join(shots, 'success-noscript-375.png'), fullPage: true });
  assert.deepEqual(outside, []);
});

test('the served scripts are the pinned npm releases, the pages name them by hash, and each page has its policy', async (t) => {
  const srv = await startServer();
  t.after(() => srv.stop());
  for (const [where, file] of Object.entries(served)) {
    const r = await fetch(srv.url + where);
    assert.equal(r.status, 200, where);
    assert.equal(r.headers.get('content-type'), 'text/javascript; charset=utf-8', where);
    assert.ok(Buffer.from(await r.arrayBuffer()).equals(fs.readFileSync(file)), where);
  }
  const sha384 = (file) => 'sha384-' + crypto.createHash('sha384').update(fs.readFileSync(file)).digest('base64');
  const index = await fetch(srv.url + '/lnaddress');
  const grab = await fetch(srv.url + '/grab', {
    method: 'POST', headers: { 'Content-Type': 'application/x-www-form-urlencoded' },
    body: 'name=h&kind=forward&host=https%3A%2F%2Fx.example',
  });
  for (const [r, scripts] of [[index, ['/static/vue.global.prod.js']],
    [grab, ['/static/vue.global.prod.js', '/static/qrious.min.js']]]) {
    const html = await r.text();
    const tags = [...html.matchAll(/<script src="([^"]+)"\s+integrity="([^"]+)"/g)].map((m) => [m[1], m[2]]);
    assert.deepEqual(tags, scripts.map((p) => [p, sha384(served[p])]));
    // Only the server's own scripts, and the inline one by its hash.
    const inline = html.match(/<script>([\s\S]*?)<\/script>/)[1];
    const hash = crypto.createHash('sha256').update(inline).digest('base64');
    assert.equal(r.headers.get('content-security-policy'),
      `default-src 'none'; script-src 'self' 'unsafe-eval' 'sha256-${hash}'; style-src 'self'; font-src 'self'; ` +
      "img-src 'self' data:; connect-src 'self'; form-action 'self'; base-uri 'none'; frame-ancestors 'none'");
  }
});

test('ASSETS_FROM_CDN: the pages load the same files from their public addresses', async (t) => {
  const srv = await startServer({ ASSETS_FROM_CDN: 'true' });
  t.after(() => srv.stop());
  const r = await fetch(srv.url + '/lnaddress');
  const html = await r.text();
  assert.deepEqual([...html.matchAll(/(?:src|href)="(https:\/\/(?:cdn|fonts)[^"]+)"/g)].map((m) => m[1]), [
    'https://fonts.googleapis.com/css2?family=PT+Sans:wght@400;700&amp;display=swap',
    'https://cdn.jsdelivr.net/npm/vue@3.2.2/dist/vue.global.prod.js',
  ]);
  assert.match(r.headers.get('content-security-policy'),
    /script-src 'self' 'unsafe-eval' https:\/\/cdn\.jsdelivr\.net 'sha256-[^']+'; style-src 'self' https:\/\/fonts\.googleapis\.com; font-src 'self' https:\/\/fonts\.gstatic\.com;/);
});
