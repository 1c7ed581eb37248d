/*
 * Produces the two JavaScript texts of the page bridge from templates, filling in the names the
 * C++ side shares with them. A call starts in the page script, which sends it as JSON text in a
 * DOM event; the relay posts it to the message handler and returns the answer in a second event.
 * The id in each message ties an answer to the promise waiting for it. Both templates spell out
 * the two event names, so a change in one must be made in the other.
 */
#include "platform/bridge_script.hpp"

namespace lumivane::platform {

namespace {

// Replaces every occurrence of `from` in place. `from` must not be empty, since an empty pattern
// matches at each position and the loop would not end.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so a `to` that contains `from` is not expanded
  // again.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// `invoke` stores its promise in `pending` before dispatching, because DOM dispatch is synchronous
// and the relay can refuse a call before `dispatch` returns. `listen` adds its DOM listener after
// the shell has answered, so events sent earlier do not reach the handler. Channel ids stay exact
// as numbers: the largest start is about 2 to the power 42, below the 53-bit limit.
constexpr std::string_view kPage = R"JS((function () {
  'use strict';
  var ENTRY = '@ENTRY@', DRAG = '@DRAG@', EVENT = '@EVENT@';
  var CALL = 'lumivane-bridge:call', ANSWER = 'lumivane-bridge:answer', CHANNEL = '__channel__:';
  if (window.top !== window || Object.prototype.hasOwnProperty.call(window, ENTRY)) return;
  var pending = new Map(), channels = new Map(), next = 1;
  // Channel messages go out as events to every page: a channel's id starts at a random point
  // so that another page's channel never shares it.
  var nextChannel = crypto.getRandomValues(new Uint32Array(1))[0] * 1024 + 1;
  var stringify = JSON.stringify, parse = JSON.parse, Custom = CustomEvent;
  var dispatch = EventTarget.prototype.dispatchEvent.bind(window);
  window.addEventListener(ANSWER, function (e) {
    if (typeof e.detail !== 'string') return;
    var a;
    try { a = parse(e.detail); } catch (_) { return; }
    var p = a && pending.get(a.id);
    if (!p) return;
    pending.delete(a.id);
    if (a.ok) p.resolve(a.value); else p.reject(typeof a.error === 'string' ? a.error : String(a.error));
  });
  window.addEventListener(EVENT, function (e) {
    var d = e.detail;
    if (!d || typeof d.event !== 'string' || d.event.indexOf(CHANNEL) !== 0) return;
    var fn = channels.get(Number(d.event.slice(CHANNEL.length)));
    if (fn) fn(d.payload);
  });
  function encode(args) {
    if (args === undefined || args === null) return {};
    if (typeof args !== 'object' || Array.isArray(args)) return args;
    var out = {};
    Object.keys(args).forEach(function (k) {
      var v = args[k];
      if (typeof v === 'function') {
        var id = nextChannel++;
        channels.set(id, v);
        out[k] = { __lumivaneChannel: id };
      } else {
        out[k] = v;
      }
    });
    return out;
  }
  function invoke(cmd, args) {
    return new Promise(function (resolve, reject) {
      var id = next++, text;
      try { text = stringify({ id: id, cmd: String(cmd), args: encode(args) }); } catch (e) { reject(String(e)); return; }
      pending.set(id, { resolve: resolve, reject: reject });
      dispatch(new Custom(CALL, { detail: text }));
    });
  }
  function listen(event, handler) {
    event = String(event);
    return invoke('plugin:event|listen', { event: event }).then(function (id) {
      var on = function (e) {
        var d = e.detail;
        if (d && d.event === event) handler(d.payload);
      };
      window.addEventListener(EVENT, on);
      var stopped = false;
      return function () {
        if (stopped) return;
        stopped = true;
        window.removeEventListener(EVENT, on);
        invoke('plugin:event|unlisten', { event: event, eventId: id }).catch(function () {});
      };
    });
  }
  Object.defineProperty(window, ENTRY, { value: Object.freeze({ invoke: invoke, listen: listen }) });
  document.addEventListener('mousedown', function (e) {
    var t = e.target;
    if (e.button !== 0 || !(t instanceof Element) || !t.hasAttribute(DRAG)) return;
    e.preventDefault();
    var cmd = e.detail === 2 ? 'plugin:window|internal_toggle_maximize' : 'plugin:window|start_dragging';
    invoke(cmd).catch(function () {});
  }, true);
})();)JS";

// Each answer gets the id of its request written over whatever the shell returned, and an answer
// that is not an object becomes an error. Requests without a numeric id are dropped, as no promise
// could be matched to them.
constexpr std::string_view kRelay = R"JS((function () {
  'use strict';
  var h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers['@HANDLER@'];
  if (!h || window.top !== window) return;
  var post = h.postMessage.bind(h), stringify = JSON.stringify, parse = JSON.parse, Custom = CustomEvent;
  window.addEventListener('lumivane-bridge:call', function (e) {
    if (typeof e.detail !== 'string') return;
    var req;
    try { req = parse(e.detail); } catch (_) { return; }
    if (!req || typeof req.id !== 'number') return;
    var answer = function (a) {
      a = a && typeof a === 'object' ? a : { ok: false, error: 'no answer' };
      a.id = req.id;
      window.dispatchEvent(new Custom('lumivane-bridge:answer', { detail: stringify(a) }));
    };
    // A same-origin frame reaches the top page's objects, and a call it makes looks like the
    // page's own: with any frame in the page (the count seen from this world), no call goes out.
    if (window.length !== 0) { answer({ ok: false, error: '@NO_FRAMES@' }); return; }
    post({ cmd: req.cmd, args: req.args, url: location.href }).then(answer, function (err) {
      answer({ ok: false, error: String((err && err.message) || err) });
    });
  });
})();)JS";

}  // namespace

// The values land inside single-quoted JavaScript literals, so they must hold no quote, backslash
// or line break.
std::string bridge_page_script() {
  std::string s(kPage);
  replace_all(s, "@ENTRY@", kBridgeEntryPoint);
  replace_all(s, "@DRAG@", kDragRegionAttribute);
  replace_all(s, "@EVENT@", kPageEvent);
  return s;
}

std::string bridge_relay_script() {
  std::string s(kRelay);
  replace_all(s, "@HANDLER@", kBridgeHandler);
  replace_all(s, "@NO_FRAMES@", kNoFramesError);
  return s;
}

}  // namespace lumivane::platform
