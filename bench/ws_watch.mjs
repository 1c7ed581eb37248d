// The bench's dashboard stand-in: a WebSocket client of Lumivane's live status channel that
// stays connected through the run and reads everything at once (reconnecting when dropped).
// On SIGTERM it prints one JSON object: messages received, every drop (closed by the server
// before the end) with its close code, and the arrival time of every status publication and
// every other text (ms since the epoch; bounded), so the report can tell what it saw during
// each run.
//   node --experimental-websocket ws_watch.mjs ws://127.0.0.1:PORT/api/ws
const url = process.argv[2];
const kMaxTimes = 200000;
const result = {
  url,
  connected: false,
  messages: 0,
  bytes: 0,
  dropped: false,
  close_code: null,
  // Status publications (a merged view: it carries `updated_at`) as [arrival ms, updated_at].
  publications: [],
  // Every other text (generation events, download jobs) as arrival ms.
  events: [],
  // Every time the server closed the connection: [ms since the epoch, close code].
  drops: [],
};
let done = false;
function report() {
  if (done) return;
  done = true;
  process.stdout.write(JSON.stringify(result) + '\n');
  process.exit(0);
}
// A status view carries "updated_at"; a generation event says its kind. A pattern finds
// either without parsing a 200 KB view per publication.
const kUpdated = /"updated_at"\s*:\s*"([^"]*)"/;
// A dropped dashboard reconnects a second later (as the dashboard does), so every run of the
// bench is watched and each drop is counted with its time and close code.
function connect() {
  const ws = new WebSocket(url);
  ws.addEventListener('open', () => { result.connected = true; });
  ws.addEventListener('message', (event) => {
    const now = Date.now();
    result.messages += 1;
    const text = typeof event.data === 'string' ? event.data : '';
    result.bytes += text.length;
    const match = kUpdated.exec(text);
    if (match && !text.includes('"kind":"generation"')) {
      if (result.publications.length < kMaxTimes) result.publications.push([now, match[1]]);
    } else if (result.events.length < kMaxTimes) {
      result.events.push(now);
    }
  });
  ws.addEventListener('close', (event) => {
    result.dropped = true;
    result.close_code = event.code;
    result.closed_at_ms = Date.now();
    if (result.drops.length < 1000) result.drops.push([result.closed_at_ms, event.code]);
    if (!done) setTimeout(connect, 1000);
  });
  ws.addEventListener('error', () => { result.error = true; });
}
connect();
process.on('SIGTERM', report);
process.on('SIGINT', report);
// Bounded: a run never takes longer than an hour.
setTimeout(report, 3600 * 1000);
