// The phone page's service worker: it takes over at once, caches nothing, and answers a page
// navigation that cannot reach the computer with a short page saying so.
const OFFLINE =
  '<!doctype html><meta charset="utf-8"><meta name="viewport" content="width=device-width">' +
  '<body style="margin:0;padding:24px;background:#120b08;color:#eee;font:16px monospace">' +
  "Morrowvane Remote cannot reach your computer. Is it on, awake and connected to Tailscale?</body>";

self.addEventListener("install", () => {
  self.skipWaiting();
});

self.addEventListener("activate", (event) => {
  event.waitUntil(self.clients.claim());
});

self.addEventListener("fetch", (event) => {
  if (event.request.mode !== "navigate") return;
  event.respondWith(
    fetch(event.request).catch(
      () => new Response(OFFLINE, { status: 503, headers: { "Content-Type": "text/html; charset=utf-8" } }),
    ),
  );
});
