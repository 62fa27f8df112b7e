// Browser mode's side of the desktop bridge: the page posts calls and receives messages the same
// way as in the native window; here they travel over HTTP on the program's own origin. Every
// HTML page browser mode serves loads this file before its own scripts. In the native window
// the script-message handler already exists and this file does nothing.
(function () {
  "use strict";
  if (window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.mv) return;
  var UNREACHABLE = "Morrowvane is not answering. Is the program still running?";
  var EXPIRED = "This page's key is no longer valid. Open the address Morrowvane printed when it started.";
  var bytes = new Uint8Array(16);
  crypto.getRandomValues(bytes);
  var page = Array.prototype.map.call(bytes, function (b) { return (b + 256).toString(16).slice(1); }).join("");
  var early = [];
  function flush() {
    var b = window.__mvBridge;
    if (!b || typeof b.receive !== "function") { setTimeout(flush, 20); return; }
    var all = early.splice(0);
    for (var i = 0; i < all.length; i++) {
      try { b.receive(all[i]); } catch (e) { console.error(e); }
    }
  }
  function deliver(m) {
    early.push(m);
    if (early.length === 1) flush();
  }
  function post(text) {
    var msg;
    try { msg = JSON.parse(text); } catch (e) { return; }
    if (!msg || msg.kind !== "call") return;
    var id = msg.id;
    var body = JSON.stringify({ cmd: msg.cmd, args: msg.args || {}, page: page });
    fetch("/bridge/invoke", {
      method: "POST",
      credentials: "same-origin",
      headers: { "Content-Type": "application/json" },
      body: body,
    }).then(function (r) {
      if (r.status === 401) return { ok: false, error: EXPIRED };
      return r.json().catch(function () { return { ok: false, error: UNREACHABLE }; });
    }).then(function (a) {
      deliver(a && a.ok === true
        ? { kind: "reply", id: id, ok: true, value: a.value === undefined ? null : a.value }
        : { kind: "reply", id: id, ok: false, error: a ? a.error : UNREACHABLE });
    }, function () {
      deliver({ kind: "reply", id: id, ok: false, error: UNREACHABLE });
    });
  }

  // The page's event stream. A page kept in the browser's back/forward cache closes it (a
  // browser allows only a few connections per host, and cached pages would hold them all) and
  // opens it again, from the last message it had, when it is shown again.
  var events = null;
  var last = "";
  function connect() {
    if (events) return;
    events = new EventSource("/bridge/events?page=" + page + (last ? "&last=" + encodeURIComponent(last) : ""));
    events.onmessage = function (ev) {
      if (ev.lastEventId) last = ev.lastEventId;
      var m;
      try { m = JSON.parse(ev.data); } catch (e) { return; }
      // The program no longer knows this page (it was away too long): its listeners are gone.
      if (m.reset === true) { disconnect(); location.reload(); return; }
      if (typeof m.channel === "number") {
        if (typeof m.bytes === "string") deliver({ kind: "channel", channel: m.channel, seq: m.seq, bytes: m.bytes });
        else deliver({ kind: "channel", channel: m.channel, seq: m.seq, data: m.message });
      } else if (typeof m.event === "string") {
        deliver({ kind: "event", event: m.event, payload: m.payload === undefined ? null : m.payload });
      }
    };
  }
  function disconnect() {
    if (!events) return;
    events.close();
    events = null;
  }
  window.addEventListener("pagehide", disconnect);
  window.addEventListener("pageshow", function (ev) { if (ev.persisted) connect(); });
  connect();
  window.webkit = { messageHandlers: { mv: { postMessage: post } } };
})();
