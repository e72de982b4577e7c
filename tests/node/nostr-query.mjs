// Queries a relay and prints what it sends: one JSON event per line on
// stdout, then "EOSE" when the relay has sent its stored events.
//
// Usage: node nostr-query.mjs URL FILTER_JSON [--wait-ms=N] [--publish=EVENT_JSON]
//   FILTER_JSON  one NIP-01 filter, e.g. '{"kinds":[0],"authors":["<hex>"]}'
//   --wait-ms=N  keep listening N ms after end of stored events (default 0)
//   --publish=E  first publish the event E and print "OK <true|false> <message>"
// Exit status 0 on success, 1 on a connection error.
import WebSocket from 'ws';

const [url, filterText, ...rest] = process.argv.slice(2);
const opts = Object.fromEntries(rest.map(a => a.replace(/^--/, '').split(/=(.*)/s).slice(0, 2)));
const waitMs = Number(opts['wait-ms'] ?? 0);
const ws = new WebSocket(url);
const subId = 'q' + Math.random().toString(36).slice(2, 10);

ws.on('error', e => {
  console.error(String(e?.message ?? e));
  process.exit(1);
});
ws.on('open', () => {
  if (opts.publish) ws.send(JSON.stringify(['EVENT', JSON.parse(opts.publish)]));
  else ws.send(JSON.stringify(['REQ', subId, JSON.parse(filterText)]));
});
ws.on('message', data => {
  const m = JSON.parse(data.toString());
  if (m[0] === 'OK') {
    process.stdout.write(`OK ${m[2]} ${m[3] ?? ''}\n`);
    ws.send(JSON.stringify(['REQ', subId, JSON.parse(filterText)]));
  } else if (m[0] === 'EVENT' && m[1] === subId) {
    process.stdout.write(JSON.stringify(m[2]) + '\n');
  } else if (m[0] === 'EOSE' && m[1] === subId) {
    process.stdout.write('EOSE\n');
    setTimeout(() => {
      ws.close();
      process.exit(0);
    }, waitMs);
  }
});
