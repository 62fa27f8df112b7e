"""Drives every catalogued command of a running program in browser mode with hostile arguments.

Usage: hostile_arguments.py PORT TOKEN CATALOGUE PASS

Each command (read from src/app/command_catalogue.cpp, as the front end's own check reads it) is
called once per hostile shape, every key of it given that shape at once: long texts (the same
one and a new one each call), texts just past and at a name's size, deep nesting, long lists,
wide objects, numbers past every width, NUL bytes and climbing paths, long non-ASCII text,
nulls. Calls go over the real bridge (POST /bridge/invoke), from this separate process, eight at
a time. Prints one line: calls made and how they were answered.
"""
import http.client
import json
import re
import sys
import threading

port, token, catalogue, pass_no = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
MIB = 1 << 20

ROW = re.compile(r'\{\s*"([a-z0-9_]+)"\s*,\s*[SA]\s*,\s*"([^"]*)"\s*,\s*"[^"]*"\s*(?:,\s*"[^"]*"\s*)?\}')
# Ends the program (a restart): it would end the measurement, not show anything about memory.
LEFT_OUT = {"update_restart"}

commands = []
for m in ROW.finditer(open(catalogue).read()):
    if m.group(1) in LEFT_OUT:
        continue
    keys = [w.rstrip("?@") for w in m.group(2).split()]
    commands.append((m.group(1), keys))

counter = [0]
counter_lock = threading.Lock()


def distinct(n):
    with counter_lock:
        counter[0] += 1
        c = counter[0]
    head = "p%s-%d-" % (pass_no, c)
    return head + "n" * (n - len(head))


def nested(depth):
    v = []
    for _ in range(depth):
        v = [v]
    return v


# Each shape makes the value of every key afresh (a texts' body is shared: json.dumps copies it).
LONG = "A" * (10 * MIB)
SHAPES = [
    ("10 MiB text", lambda: LONG),
    ("10 MiB text, new each call", lambda: distinct(10 * MIB)),
    ("1 MiB text, new each call", lambda: distinct(MIB)),
    ("a text just past a name", lambda: distinct(4097)),
    ("a text at a name's size, new each call", lambda: distinct(4096)),
    ("nesting 120 deep", lambda: nested(120)),
    ("200 000 numbers", lambda: list(range(200000))),
    ("an object of 50 000 members", lambda: {"k%d" % i: i for i in range(50000)}),
    ("a number past every width", lambda: 1e308),
    ("NUL and a climbing path", lambda: "../../../../etc/passwd\u0000x"),
    ("2 MiB of four-byte characters", lambda: "\U0001F40D" * (512 * 1024)),
    ("null", lambda: None),
]

work = [(name, keys, shape) for name, keys in commands for shape in SHAPES]
answers = {"ok": 0, "refused": 0, "http": 0, "lost": 0}
answers_lock = threading.Lock()


def worker(items):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    for name, keys, (_, make) in items:
        args = {k: make() for k in keys} if keys else {"extra": make()}
        body = json.dumps({"cmd": name, "args": args, "page": "hostile"}).encode()
        kind = "lost"
        try:
            conn.request("POST", "/bridge/invoke", body,
                         {"Authorization": "Bearer " + token, "Content-Type": "application/json",
                          "Host": "127.0.0.1:%d" % port})
            r = conn.getresponse()
            data = r.read()
            if r.status != 200:
                kind = "http"
            else:
                kind = "ok" if json.loads(data).get("ok") else "refused"
        except Exception:
            conn.close()
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
        with answers_lock:
            answers[kind] += 1
    conn.close()


threads = [threading.Thread(target=worker, args=(work[i::8],)) for i in range(8)]
for t in threads:
    t.start()
for t in threads:
    t.join()
print("calls=%d commands=%d ok=%d refused=%d http_refused=%d lost=%d" % (
    len(work), len(commands), answers["ok"], answers["refused"], answers["http"], answers["lost"]))
