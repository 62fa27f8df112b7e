#!/usr/bin/env python3
"""The chat stream to the page against python3's json.loads of the same lines, in one run.

Called by bench/chat_stream_vs_python.sh with the running program's port and key. Serves a
model stand-in (the local runtime's POST /api/chat, MB megabytes of NDJSON lines of one token
each) on loopback, sets the program's endpoint to it, holds the page's event stream open and,
for each round, times (a) json.loads of every line of the same bytes in memory and (b) chat_send
from the POST to the done event on the page's stream. Prints both medians in MB/s and the ratio
of the medians (the program's speed over python's) on one line.

Standard library only.
"""

import json
import socket
import statistics
import sys
import threading
import time
import urllib.request
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

port_program, token, megabytes, rounds = int(sys.argv[1]), sys.argv[2], float(sys.argv[3]), int(sys.argv[4])

WORDS = ["The", " quick", " brown", " fox", " jumps", " over", " the", " lazy", " dog", ".", "\n", " \"Yes\""]
head = '{"model":"bench","created_at":"2026-01-01T00:00:00.000000Z","message":{"role":"assistant","content":'
lines = []
size = 0
i = 0
while size < megabytes * 1e6:
    line = (head + json.dumps(WORDS[i % len(WORDS)]) + '},"done":false}\n').encode()
    lines.append(line)
    size += len(line)
    i += 1
lines.append((head + '""},"done":true,"done_reason":"stop","total_duration":1,"load_duration":1,'
              '"prompt_eval_count":5,"prompt_eval_duration":1,"eval_count":%d,"eval_duration":1000}\n' % i).encode())
BODY = b"".join(lines)
del lines


class Model(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length", 0)))
        self.send_response(200)
        self.send_header("Content-Type", "application/x-ndjson")
        self.send_header("Content-Length", str(len(BODY)))
        self.end_headers()
        view = memoryview(BODY)
        for at in range(0, len(BODY), 1 << 20):
            self.wfile.write(view[at:at + (1 << 20)])


model = ThreadingHTTPServer(("127.0.0.1", 0), Model)
threading.Thread(target=model.serve_forever, daemon=True).start()


def invoke(cmd, args, timeout=600):
    req = urllib.request.Request(
        "http://127.0.0.1:%d/bridge/invoke" % port_program,
        data=json.dumps({"cmd": cmd, "args": args, "page": "bench"}).encode(),
        headers={"Authorization": "Bearer " + token, "Content-Type": "application/json"})
    return json.loads(urllib.request.urlopen(req, timeout=timeout).read())


answer = invoke("set_setting", {"key": "endpoint", "value": "http://127.0.0.1:%d" % model.server_address[1]})
assert answer.get("ok"), answer

# The page: its event stream, read as it arrives; a round ends at its done event.
DONE = b'"type":"done"'
done_at = []
done_seen = threading.Condition()
events = socket.create_connection(("127.0.0.1", port_program))
events.sendall(("GET /bridge/events?page=bench HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nAuthorization: Bearer %s\r\n"
                "Accept: text/event-stream\r\n\r\n" % (port_program, token)).encode())
head_seen = events.recv(65536)
if not head_seen.startswith(b"HTTP/1.1 200"):
    raise SystemExit("the page's event stream was refused: %r" % head_seen[:200])


def read_events():
    tail = b""
    while True:
        chunk = events.recv(1 << 20)
        if not chunk:
            return
        seen = tail + chunk
        found = seen.count(DONE)
        if found:
            now = time.perf_counter()
            with done_seen:
                done_at.extend([now] * found)
                done_seen.notify_all()
        tail = seen[-(len(DONE) - 1):] if not found else b""


threading.Thread(target=read_events, daemon=True).start()
time.sleep(0.2)


def python_peer():
    t0 = time.perf_counter()
    for line in BODY.splitlines():
        json.loads(line)
    return time.perf_counter() - t0


def program(channel):
    with done_seen:
        before = len(done_at)
    t0 = time.perf_counter()
    answer = invoke("chat_send", {"chatId": "bench-%d" % channel, "model": "bench",
                                  "messages": [{"role": "user", "content": "Say something."}],
                                  "options": {}, "onEvent": {"__channel": channel}})
    assert answer.get("ok"), answer
    with done_seen:
        if not done_seen.wait_for(lambda: len(done_at) > before, timeout=600):
            raise SystemExit("no done event on the page's stream")
        return done_at[before] - t0


mb = len(BODY) / 1e6
peer, ours = [], []
for r in range(rounds):
    peer.append(mb / python_peer())
    ours.append(mb / program(r + 1))
p, o = statistics.median(peer), statistics.median(ours)
print("chat stream to the page, %.0f MB of NDJSON, %d rounds: program %.1f MB/s (%.1f-%.1f), "
      "python3 json.loads %.1f MB/s (%.1f-%.1f), ratio %.2f"
      % (mb, rounds, o, min(ours), max(ours), p, min(peer), max(peer), o / p))
