// A real Nostr relay on loopback for tests: @nostr-relay/core with
// @nostr-relay/validator, served over `ws`, events kept in memory.
//
// Usage: node relay.mjs [options]
//   --port=N            listen on N (default 0: a free port the system picks)
//   --mode=MODE         normal (default): store and answer as a relay does
//                       refuse: answer every EVENT with ["OK",id,false,"blocked: test relay refuses"]
//                       silent: accept connections, never send anything
//                       drop:   close the TCP connection on the first message
//                       refuse-first=N: refuse the first N events, then behave normally
//                       slow=MS: handle every EVENT MS milliseconds after it arrived (its
//                               "recv EVENT" line is written at once), so that a test can act
//                               while a publication is in flight
//                       hold:   hold every EVENT (its "recv EVENT" line is written at once) until
//                               stdin says: "release" handles the oldest held EVENT, "pass"
//                               handles every held one and stops holding, so that a test can
//                               act while a publication is in flight for as long as it needs
//                       all:    answer every REQ with every stored event, ignoring its
//                               filters (a careless relay), then EOSE
//                       huge:   answer every message with one 5 MiB text message
//                       wide:   answer every message with one message under 4 MiB made
//                               of some 400000 object members
//   --events-file=PATH  append every accepted event as one JSON line to PATH
//   --seed-file=PATH    store the events of PATH (JSON array, or one event per line) at start
//   --cert=PEM --key=PEM  serve wss:// (TLS with this certificate and key) instead of ws://
// Environment: RELAY_MODE, RELAY_EVENTS_FILE and RELAY_SEED_FILE give the same settings.
//
// Output on stdout: the first line is the port number; then, one line per
// message received, "recv <type>" (EVENT, REQ, CLOSE, ...), so that tests can
// count attempts. The relay runs until it is killed.
import { appendFileSync, readFileSync } from 'node:fs';
import https from 'node:https';
import { WebSocketServer } from 'ws';
import { NostrRelay } from '@nostr-relay/core';
import { Validator } from '@nostr-relay/validator';
import { EventRepository, EventUtils, EventType, LogLevel } from '@nostr-relay/common';

const args = Object.fromEntries(
  process.argv.slice(2).map(a => {
    const m = /^--([^=]+)(?:=(.*))?$/.exec(a);
    return m ? [m[1], m[2] ?? 'true'] : [a, 'true'];
  }),
);
const modeArg = args.mode ?? process.env.RELAY_MODE ?? 'normal';
const eventsFile = args['events-file'] ?? process.env.RELAY_EVENTS_FILE;
const seedFile = args['seed-file'] ?? process.env.RELAY_SEED_FILE;
let mode = modeArg;
let wideMessage;
let refuseLeft = 0;
let slowMs = 0;
if (modeArg.startsWith('refuse-first=')) {
  mode = 'refuse-first';
  refuseLeft = Number(modeArg.slice('refuse-first='.length));
}
// hold: the EVENTs waiting for stdin, oldest first.
const held = [];
let holding = modeArg === 'hold';
if (holding) {
  let pending = '';
  process.stdin.setEncoding('utf8');
  process.stdin.on('data', d => {
    pending += d;
    for (let nl = pending.indexOf('\n'); nl >= 0; nl = pending.indexOf('\n')) {
      const command = pending.slice(0, nl).trim();
      pending = pending.slice(nl + 1);
      if (command === 'pass') holding = false;
      if (command === 'release') held.shift()?.();
      if (command === 'pass') while (held.length) held.shift()();
    }
  });
}
if (modeArg.startsWith('slow=')) {
  mode = 'slow';
  slowMs = Number(modeArg.slice('slow='.length));
}

// In-memory repository: regular events by id; replaceable events keep the
// newest per (kind, author) and parameterised ones per (kind, author, d).
class MemoryRepository extends EventRepository {
  constructor() {
    super();
    this.events = new Map();
  }
  isSearchSupported() {
    return false;
  }
  replaceKey(e) {
    const type = EventUtils.getType(e.kind);
    if (type === EventType.REPLACEABLE) return `${e.kind}:${e.pubkey}`;
    if (type === EventType.PARAMETERIZED_REPLACEABLE) return `${e.kind}:${e.pubkey}:${EventUtils.extractDTagValue(e) ?? ''}`;
    return null;
  }
  upsert(e) {
    if (this.events.has(e.id)) return { isDuplicate: true };
    const key = this.replaceKey(e);
    if (key) {
      for (const [id, old] of this.events) {
        if (this.replaceKey(old) === key) {
          if (old.created_at > e.created_at) return { isDuplicate: true };
          this.events.delete(id);
        }
      }
    }
    this.events.set(e.id, e);
    if (eventsFile) appendFileSync(eventsFile, JSON.stringify(e) + '\n');
    return { isDuplicate: false };
  }
  find(filter) {
    const out = [...this.events.values()]
      .filter(e => EventUtils.isMatchingFilter(e, filter))
      .filter(e => {
        for (const [k, v] of Object.entries(filter)) {
          if (k.startsWith('#') && Array.isArray(v)) {
            if (!e.tags.some(t => t[0] === k.slice(1) && v.includes(t[1]))) return false;
          }
        }
        return true;
      })
      .sort((a, b) => b.created_at - a.created_at);
    return filter.limit ? out.slice(0, filter.limit) : out;
  }
  async destroy() {}
}

const repo = new MemoryRepository();
if (seedFile) {
  const text = readFileSync(seedFile, 'utf8').trim();
  const seeds = text.startsWith('[') ? JSON.parse(text) : text.split('\n').filter(Boolean).map(l => JSON.parse(l));
  for (const e of seeds) repo.upsert(e);
}

const relay = new NostrRelay(repo, { logLevel: LogLevel.ERROR, eventHandlingResultCacheTtl: 0, filterResultCacheTtl: 0 });
if (mode === 'refuse' || mode === 'refuse-first') {
  relay.register({
    beforeHandleEvent() {
      if (mode === 'refuse' || refuseLeft > 0) {
        refuseLeft--;
        return { canHandle: false, message: 'blocked: test relay refuses' };
      }
      return { canHandle: true };
    },
  });
}
const validator = new Validator({
  maxTagValueLength: 1024 * 1024,
  maxNumberOfTags: 10000,
  maxContentLength: 4 * 1024 * 1024,
});

const maxPayload = 8 * 1024 * 1024;
const tlsServer = args.cert ? https.createServer({ cert: readFileSync(args.cert), key: readFileSync(args.key) }) : null;
const wss = tlsServer
  ? new WebSocketServer({ server: tlsServer, maxPayload })
  : new WebSocketServer({ host: '127.0.0.1', port: Number(args.port ?? 0), maxPayload });
wss.on('connection', (ws, req) => {
  if (mode !== 'silent') relay.handleConnection(ws, req.socket.remoteAddress);
  ws.on('message', async data => {
    let type = '?';
    try {
      type = JSON.parse(data.toString())[0];
    } catch {}
    process.stdout.write(`recv ${type}\n`);
    if (mode === 'silent') return;
    if (mode === 'drop') {
      ws.terminate();
      return;
    }
    if (mode === 'huge') {
      ws.send(JSON.stringify(['NOTICE', 'x'.repeat(5 * 1024 * 1024)]));
      return;
    }
    if (mode === 'wide') {
      wideMessage ??= '["NOTICE",{' + Array.from({ length: 350000 }, (_, i) => `"${i}":0`).join(',') + '}]';
      ws.send(wideMessage);
      return;
    }
    if (mode === 'all' && type === 'REQ') {
      const subId = JSON.parse(data.toString())[1];
      for (const e of repo.events.values()) ws.send(JSON.stringify(['EVENT', subId, e]));
      ws.send(JSON.stringify(['EOSE', subId]));
      return;
    }
    if (mode === 'slow' && type === 'EVENT') await new Promise(r => setTimeout(r, slowMs));
    if (holding && type === 'EVENT') await new Promise(r => held.push(r));
    try {
      const message = await validator.validateIncomingMessage(data);
      await relay.handleMessage(ws, message);
    } catch (error) {
      ws.send(JSON.stringify(['NOTICE', String(error?.message ?? error)]));
    }
  });
  ws.on('close', () => relay.handleDisconnect(ws));
  ws.on('error', () => {});
});
if (tlsServer) {
  tlsServer.listen(Number(args.port ?? 0), '127.0.0.1', () => process.stdout.write(`${tlsServer.address().port}\n`));
} else {
  wss.on('listening', () => process.stdout.write(`${wss.address().port}\n`));
}
