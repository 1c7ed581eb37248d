// The bench's dashboard stand-in: a WebSocket client of Lumivane's live status channel that
// stays connected through the run and reads everything at once. On SIGTERM (or when the
// server closes the connection) it prints one JSON object: messages received, whether it
// was dropped (closed by the server before the end) and the close code.
//   node --experimental-websocket ws_watch.mjs ws://127.0.0.1:PORT/api/ws
const url = process.argv[2];
const result = { url, connected: false, messages: 0, bytes: 0, dropped: false, close_code: null };
let done = false;
function report() {
  if (done) return;
  done = true;
  process.stdout.write(JSON.stringify(result) + '\n');
  process.exit(0);
}
const ws = new WebSocket(url);
ws.addEventListener('open', () => { result.connected = true; });
ws.addEventListener('message', (event) => {
  result.messages += 1;
  result.bytes += typeof event.data === 'string' ? event.data.length : 0;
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
