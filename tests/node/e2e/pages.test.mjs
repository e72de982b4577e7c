// The registration pages in a real browser: headless Chromium (driven by
// playwright-core) against the built server and the fake LND. The pages'
// libraries are answered from the pinned npm packages in place of their
// content-delivery network; the web font and every other outside request
// are refused, so the test needs no network.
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

// The pages' outside scripts and the package files that stand in for them.
const cdn = {
  'https://cdn.jsdelivr.net/npm/vue@3.2.2/dist/vue.global.prod.js': require.resolve('vue/dist/vue.global.prod.js'),
  'https://cdn.jsdelivr.net/npm/qrious@4.0.2/dist/qrious.min.js': require.resolve('qrious/dist/qrious.min.js'),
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

// A page whose outside requests are answered or refused as above; it
// collects the page's script errors and what the CDN served.
async function openPage(browser, srv, { width = 1280, clock = false } = {}) {
  const context = await browser.newContext({ viewport: { width, height: 900 } });
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: srv.url });
  const served = [];
  await context.route('**/*', (route) => {
    const url = route.request().url();
    if (url.startsWith(srv.url + '/')) return route.continue();
    if (cdn[url]) {
      served.push(url);
      return route.fulfill({
        status: 200,
        contentType: 'application/javascript',
        headers: { 'Access-Control-Allow-Origin': '*' },
        body: fs.readFileSync(cdn[url]),
      });
    }
    return route.abort();
  });
  context.setDefaultTimeout(10000);
  const page = await context.newPage();
  if (clock) await page.clock.install();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  return { page, errors, served, context };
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
  const { page, errors, served } = await openPage(browser, srv, { clock: true });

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

  // A wrong PIN: the plain-text refusal.
  await page.goBack();
  await page.setChecked('input[type="checkbox"]:not([name])', false);
  await fillLnd(page, fakes, 'alice');
  await page.fill('#pin', pin.toUpperCase());
  resp = await submit(page);
  assert.equal(resp.status(), 500);
  assert.equal(resp.headers()['content-type'], 'text/plain; charset=utf-8');
  assert.equal(await resp.text(), 'name already exists! must provide pin');

  assert.deepEqual(errors, []);
  assert.deepEqual([...new Set(served)].sort(), Object.keys(cdn).sort());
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
  const internal = '{"ok":false,"message":"internal error","data":null}';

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
    assert.equal(r.headers.get('content-type'), 'application/json');
    assert.equal(await r.text(), internal);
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
