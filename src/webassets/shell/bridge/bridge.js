// Browser mode's side of the desktop bridge: the page posts calls and receives messages the same
// way as in the native window; here they travel over HTTP on the program's own origin. Every
// HTML page browser mode serves loads this file before its own scripts. In the native window
// the script-message handler already exists and this file does nothing.
//
// The key: the address Morrowvane printed carries it once; the program answers it with the same
// address and the key in the fragment, which this script moves into the tab's sessionStorage
// (kept across reloads and back/forward, readable by this origin alone) and out of the address
// bar. Every call, the event stream and every file request send it as "Authorization: Bearer";
// the browser itself never sends it anywhere (no cookie, no address, no Referer).
(function () {
  "use strict";
  if (window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.mv) return;
  var UNREACHABLE = "Morrowvane is not answering. Is the program still running?";
  var EXPIRED = "This page's key is no longer valid. Open the address Morrowvane printed when it started.";
  var NO_KEY = "This tab has no key. Open the address Morrowvane printed when it started.";
  var STORED = "mv.key";

  // The key from the fragment ("#key=T", perhaps beside other parts joined by "&"), which is
  // then taken out of the address; null when the fragment holds none.
  function keyFromFragment() {
    var hash = location.hash.replace(/^#/, "");
    if (!hash) return null;
    var found = null;
    var rest = hash.split("&").filter(function (part) {
      if (part.indexOf("key=") !== 0) return true;
      try { found = decodeURIComponent(part.slice(4)); } catch (e) { found = ""; }
      return false;
    });
    if (found === null) return null;
    history.replaceState(history.state, "", location.pathname + location.search + (rest.length ? "#" + rest.join("&") : ""));
    return found || null;
  }
  var key = keyFromFragment();
  try {
    if (key) sessionStorage.setItem(STORED, key);
    else key = sessionStorage.getItem(STORED);
  } catch (e) {
    // Storage refused: the key lives as long as this document.
  }
  function keyed(headers) {
    headers.Authorization = "Bearer " + key;
    return headers;
  }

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
    if (!key) { deliver({ kind: "reply", id: id, ok: false, error: NO_KEY }); return; }
    var body = JSON.stringify({ cmd: msg.cmd, args: msg.args || {}, page: page });
    fetch("/bridge/invoke", {
      method: "POST",
      credentials: "omit",
      headers: keyed({ "Content-Type": "application/json" }),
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

  // One server-sent event (its lines): the message it carries reaches the page.
  function dispatch(block) {
    var data = [];
    var lines = block.split("\n");
    for (var i = 0; i < lines.length; i++) {
      var line = lines[i];
      var colon = line.indexOf(":");
      if (colon === 0) continue;
      var field = colon < 0 ? line : line.slice(0, colon);
      var value = colon < 0 ? "" : line.slice(colon + 1).replace(/^ /, "");
      if (field === "id") last = value;
      else if (field === "data") data.push(value);
    }
    if (!data.length) return;
    var m;
    try { m = JSON.parse(data.join("\n")); } catch (e) { return; }
    // The program no longer knows this page (it was away too long): its listeners are gone.
    if (m.reset === true) { disconnect(); location.reload(); return; }
    if (typeof m.channel === "number") {
      if (typeof m.bytes === "string") deliver({ kind: "channel", channel: m.channel, seq: m.seq, bytes: m.bytes });
      else deliver({ kind: "channel", channel: m.channel, seq: m.seq, data: m.message });
    } else if (typeof m.event === "string") {
      deliver({ kind: "event", event: m.event, payload: m.payload === undefined ? null : m.payload });
    }
  }

  // The page's event stream, read from a fetch (an EventSource cannot send the key). When it
  // ends it is opened again from the last message the page had. A page kept in the browser's
  // back/forward cache closes it (a browser allows only a few connections per host, and cached
  // pages would hold them all) and opens it again when it is shown again.
  var stream = null;
  var retry = null;
  var pause = 500;
  var last = "";
  function connect() {
    if (stream || retry || !key) return;
    var ctl = new AbortController();
    stream = ctl;
    var refused = false;
    fetch("/bridge/events?page=" + page + (last ? "&last=" + encodeURIComponent(last) : ""), {
      credentials: "omit",
      cache: "no-store",
      headers: keyed({ Accept: "text/event-stream" }),
      signal: ctl.signal,
    }).then(function (r) {
      if (r.status === 401) refused = true;
      if (!r.ok || !r.body) return;
      pause = 500;
      var reader = r.body.getReader();
      var decoder = new TextDecoder();
      var text = "";
      function more() {
        return reader.read().then(function (chunk) {
          if (chunk.done || stream !== ctl) return;
          text += decoder.decode(chunk.value, { stream: true }).replace(/\r\n?/g, "\n");
          for (var end = text.indexOf("\n\n"); end >= 0; end = text.indexOf("\n\n")) {
            var block = text.slice(0, end);
            text = text.slice(end + 2);
            dispatch(block);
            if (stream !== ctl) return;
          }
          return more();
        });
      }
      return more();
    }).catch(function () {
      // Gone: opened again below.
    }).then(function () {
      if (stream !== ctl) return;  // closed on purpose
      stream = null;
      if (refused) return;  // the key is no longer valid; the calls say so
      retry = setTimeout(function () { retry = null; connect(); }, pause);
      pause = Math.min(pause * 2, 8000);
    });
  }
  function disconnect() {
    if (retry) { clearTimeout(retry); retry = null; }
    if (!stream) return;
    var ctl = stream;
    stream = null;
    ctl.abort();
  }
  window.addEventListener("pagehide", disconnect);
  window.addEventListener("pageshow", function (ev) { if (ev.persisted) connect(); });
  connect();

  // A new tab starts with empty sessionStorage: one that this page opens on its own origin gets
  // the key in the fragment of its address (never the query, which would reach a server).
  function withKey(address) {
    var u;
    try { u = new URL(address, location.href); } catch (e) { return address; }
    if (!key || u.origin !== location.origin) return address;
    u.hash = u.hash ? u.hash + "&key=" + encodeURIComponent(key) : "key=" + encodeURIComponent(key);
    return u.href;
  }
  var open = window.open;
  window.open = function (address) {
    var args = Array.prototype.slice.call(arguments);
    if (typeof address === "string" || address instanceof URL) args[0] = withKey(String(address));
    return open.apply(window, args);
  };
  // A link of ours opened in a new tab (a middle click, a click with a modifier, or a link with
  // a target) is opened here instead, with the key in its fragment.
  function newTab(ev) {
    if (ev.defaultPrevented || !key) return;
    var a = ev.target && ev.target.closest ? ev.target.closest("a[href]") : null;
    if (!a || a.hasAttribute("download")) return;
    var away = ev.button === 1 || ev.ctrlKey || ev.metaKey || ev.shiftKey || (a.target && !/^_(self|top|parent)$/i.test(a.target));
    if (!away || ev.button > 1) return;
    var u;
    try { u = new URL(a.href, location.href); } catch (e) { return; }
    if (u.origin !== location.origin) return;
    ev.preventDefault();
    open.call(window, withKey(u.href), "_blank", "noopener");
  }
  document.addEventListener("click", newTab, true);
  document.addEventListener("auxclick", newTab, true);

  // Files of the asset scope want the key too: the front end asks for them through this.
  window.__mvFetchFile = function (address) {
    if (!key) return Promise.reject(new Error(NO_KEY));
    return fetch(address, { credentials: "omit", headers: keyed({}) });
  };
  window.webkit = { messageHandlers: { mv: { postMessage: post } } };
})();
