// The bench's dashboard stand-in: a WebSocket client of Lumivane's live status channel that
// stays connected through the run and reads everything at once. On SIGTERM (or when the
// server closes the connection) it prints one JSON object: messages received, whether it
// was dropped (closed by the server before the end), the close code, and the arrival time of
// every status publication (ms since the epoch; bounded) with a count of the other texts, so
// the report can tell what it saw during each run.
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
});
ws.addEventListener('error', () => { result.error = true; });
process.on('SIGTERM', report);
process.on('SIGINT', report);
// Bounded: a run never takes longer than an hour.
setTimeout(report, 3600 * 1000);
