// Signs a fixed set of invoices with the bolt11 package and prints, as one
// JSON array on standard output, each invoice with what a decoder must read
// back from it. Used by bolt11_test as an independent writer.
import bolt11 from 'bolt11';
import crypto from 'node:crypto';

const priv = 'e126f68f7eafcc8b74f54d269fe206be715000f94dac067d1c04a8ca3b2db734';
const hash = (s) => crypto.createHash('sha256').update(s).digest('hex');
const secret = '11'.repeat(32);
const nets = {
  bc: undefined,
  tb: { bech32: 'tb', pubKeyHash: 0x6f, scriptHash: 0xc4, validWitnessVersions: [0, 1] },
  bcrt: { bech32: 'bcrt', pubKeyHash: 0x6f, scriptHash: 0xc4, validWitnessVersions: [0, 1] },
  tbs: { bech32: 'tbs', pubKeyHash: 0x6f, scriptHash: 0xc4, validWitnessVersions: [0, 1] },
  xy: { bech32: 'xy', pubKeyHash: 0x6f, scriptHash: 0xc4, validWitnessVersions: [0, 1] },
};

// Feature bits 8 and 14 required, 17 supported, and with `unknownRequired`
// also the even bit 100, which no reader knows.
const features = (unknownRequired) => {
  const f = {
    var_onion_optin: { required: true, supported: false },
    payment_secret: { required: true, supported: false },
    basic_mpp: { required: false, supported: true },
  };
  if (unknownRequired) {
    const bits = new Array(100 - 20 + 1).fill(false);
    bits[bits.length - 1] = true;
    f.extra_bits = { start_bit: 20, bits, has_required: true };
  }
  return f;
};

const longMeta = JSON.stringify([['text/plain', 'Pay to alice@example.com'], ['text/identifier', 'alice@example.com']]);
const cases = [
  { net: 'bc', msat: '1000', desc: 'coffee', expiry: 600, ts: 1700000000 },
  { net: 'bc', msat: '1', desc: 'one millisatoshi', expiry: 3600, ts: 1700000001 },
  { net: 'bc', msat: '123456789', hashOf: longMeta, expiry: 86400, ts: 1690000000 },
  { net: 'tb', msat: '250000000', desc: 'ナンセンス 1杯 <&>', expiry: 1, ts: 1600000000 },
  { net: 'bcrt', msat: null, desc: '', expiry: 3600, ts: 1500000000 },
  { net: 'bc', msat: '2100000000000000000', desc: 'everything', expiry: 31536000, ts: 1700000002 },
  { net: 'bc', msat: '1500', hashOf: 'x'.repeat(700), expiry: 60, ts: 1700000003, payeeTag: true },
  { net: 'bc', msat: '10', desc: 'd'.repeat(639), expiry: 120, ts: 1700000004 },
  { net: 'tbs', msat: '21000', hashOf: longMeta, expiry: 600, ts: 1700000005, featureBits: true },
  // Readable, but not payable: no payment secret (as older nodes wrote),
  // a required feature bit unknown here, a currency unknown here.
  { net: 'bc', msat: '5000', hashOf: longMeta, expiry: 600, ts: 1700000006, noSecret: true, payable: false },
  { net: 'bc', msat: '7000', hashOf: longMeta, expiry: 600, ts: 1700000007, unknownRequired: true, payable: false },
  { net: 'xy', msat: '9000', hashOf: longMeta, expiry: 600, ts: 1700000008, payable: false },
];

const out = [];
cases.forEach((c, i) => {
  const paymentHash = hash('preimage ' + i);
  const tags = [{ tagName: 'payment_hash', data: paymentHash }];
  if (!c.noSecret) tags.push({ tagName: 'payment_secret', data: secret });
  tags.push({ tagName: 'expire_time', data: c.expiry });
  if (c.featureBits || c.unknownRequired) tags.push({ tagName: 'feature_bits', data: features(c.unknownRequired) });
  if (c.hashOf !== undefined) tags.push({ tagName: 'purpose_commit_hash', data: hash(c.hashOf) });
  else tags.push({ tagName: 'description', data: c.desc });
  const req = { timestamp: c.ts, tags };
  if (nets[c.net]) req.network = nets[c.net];
  if (c.msat !== null) req.millisatoshis = c.msat;
  if (c.payeeTag) {
    req.payeeNodeKey = '03e7156ae33b0a208d0744199163177e909e80176e55d97a2f221ede0f934dd9ad';
    tags.push({ tagName: 'payee_node_key', data: req.payeeNodeKey });
  }
  const signed = bolt11.sign(bolt11.encode(req), priv);
  const back = bolt11.decode(signed.paymentRequest, nets[c.net]);
  const tag = (n) => (back.tags.find((t) => t.tagName === n) || {}).data;
  out.push({
    invoice: signed.paymentRequest,
    currency: c.net,
    msat: back.millisatoshis === null || back.millisatoshis === undefined ? null : String(back.millisatoshis),
    paymentHash: tag('payment_hash'),
    descriptionHash: tag('purpose_commit_hash') || '',
    description: tag('description') === undefined ? '' : tag('description'),
    payee: back.payeeNodeKey,
    expiry: tag('expire_time'),
    timestamp: back.timestamp,
    minFinalCltvExpiry: tag('min_final_cltv_expiry'),
    payable: c.payable !== false,
  });
});
process.stdout.write(JSON.stringify(out) + '\n');
