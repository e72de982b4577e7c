// nostr-tools as an independent peer for cross-checks. Reads a JSON array of
// commands on stdin, each an array [name, ...args], and writes one JSON array
// of results on stdout (a failing command gives {"error": text}).
//
//   ["pubkey", skHex]                      -> x-only public key hex
//   ["sign", skHex, template]              -> finalizeEvent(template) (kind, created_at, tags, content)
//   ["verify", event]                      -> true/false (verifyEvent)
//   ["hash", event]                        -> getEventHash(event)
//   ["nip04-encrypt", skHex, pubHex, text] -> NIP-04 content
//   ["nip04-decrypt", skHex, pubHex, data] -> plain text
//   ["nip19-encode", type, value]          -> npub/nsec/note of hex; nprofile/nevent/naddr of an object
//   ["nip19-decode", text]                 -> {"type", "data"} (bytes as hex)
import { readFileSync } from 'node:fs';
import { finalizeEvent, verifyEvent, getPublicKey, getEventHash } from 'nostr-tools/pure';
import * as nip04 from 'nostr-tools/nip04';
import * as nip19 from 'nostr-tools/nip19';

const hexToBytes = h => Uint8Array.from(h.match(/../g) ?? [], b => parseInt(b, 16));
const bytesToHex = b => Buffer.from(b).toString('hex');

const commands = {
  pubkey: sk => getPublicKey(hexToBytes(sk)),
  sign: (sk, t) => finalizeEvent(t, hexToBytes(sk)),
  verify: e => verifyEvent(e),
  hash: e => getEventHash(e),
  'nip04-encrypt': (sk, pub, text) => nip04.encrypt(sk, pub, text),
  'nip04-decrypt': (sk, pub, data) => nip04.decrypt(sk, pub, data),
  'nip19-encode': (type, v) => {
    switch (type) {
      case 'npub': return nip19.npubEncode(v);
      case 'nsec': return nip19.nsecEncode(hexToBytes(v));
      case 'note': return nip19.noteEncode(v);
      case 'nprofile': return nip19.nprofileEncode(v);
      case 'nevent': return nip19.neventEncode(v);
      case 'naddr': return nip19.naddrEncode(v);
      default: throw new Error('unknown type ' + type);
    }
  },
  'nip19-decode': text => {
    const r = nip19.decode(text);
    return { type: r.type, data: r.data instanceof Uint8Array ? bytesToHex(r.data) : r.data };
  },
};

const input = JSON.parse(readFileSync(0, 'utf8'));
const out = input.map(([name, ...args]) => {
  try {
    return commands[name](...args);
  } catch (e) {
    return { error: String(e?.message ?? e) };
  }
});
process.stdout.write(JSON.stringify(out) + '\n');
