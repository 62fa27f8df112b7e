#!/usr/bin/env python3
"""A built-in agent run of 300 list_files steps over the bridge against the same 300 requests sent
bare to the same model stand-in, in one run.

Called by bench/agent_run_vs_bare.sh with the running program's port, its key, the project
folder, the rounds and the program's pid; it starts the model stand-in (tests/fakes/http_standin.py)
and points the program at it. Each round the stand-in is given
the run's script afresh (300 replies that each call list_files, then a final answer) and its
record emptied, outside the timing. Ours: `agent_start` of a read-only built-in agent run, from
its POST to the run's `done` status on the page's event stream. The peer: the 301 request bodies
the warm-up run sent (read back from the stand-in's record), posted from this process to the
stand-in over one kept-alive connection, each reply read to its last byte and parsed. Prints the
time per step of each, the program's own time per step (ours less the peer's) and its CPU time.
"""

import base64
import http.client
import json
import socket
import statistics
import sys
import time

from outside import Bridge, Events, Standin, cpu_ms, interleave, load, report

port, token, project, rounds = int(sys.argv[1]), sys.argv[2], sys.argv[3], int(sys.argv[4])
pid = int(sys.argv[5]) if len(sys.argv) > 5 else 0
STEPS = 300


def reply(body):
    return {"status": 200, "headers": [["Content-Type", "application/json"]], "body_json": body}


# The in-process benchmark's script (bench_wren.cpp, run_script): each step one list_files call
# with the local runtime's usage figures, then a final answer.
replies = []
for i in range(STEPS):
    call = {"function": {"name": "list_files", "arguments": {"path": "d%d" % (i % 2), "depth": 1 + i % 5}}}
    replies.append(reply({"message": {"role": "assistant", "content": "Looking at step %d." % i, "tool_calls": [call]},
                          "done": True, "prompt_eval_count": 1000 + i, "eval_count": 20}))
replies.append(reply({"message": {"role": "assistant", "content": "DONE: listed everything."}, "done": True}))
SCRIPT = {"routes": [{"method": "POST", "path": "/api/chat", "replies": replies}]}
standin_port = Standin(SCRIPT).port
SCRIPT = json.dumps(SCRIPT).encode()


def connect():
    c = http.client.HTTPConnection("127.0.0.1", standin_port, timeout=120)
    c.connect()
    c.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return c


control = connect()


def standin(method, path, body=None):
    control.request(method, path, body=body, headers={"Content-Type": "application/json"})
    answer = control.getresponse()
    data = answer.read()
    if answer.status != 200:
        raise SystemExit("the stand-in refused %s %s: %r" % (method, path, data[:200]))
    return data


def ready():
    standin("POST", "/__standin/script", SCRIPT)
    standin("DELETE", "/__standin/requests")


bridge = Bridge(port, token, "bench")
bridge.call("set_setting", {"key": "endpoint", "value": "http://127.0.0.1:%d" % standin_port})
bridge.call("add_project", {"path": project})
events = Events(port, token, "bench")
CONFIG = {"project_path": project, "model": "m", "objective": "List every folder.", "access": "read_only",
          "harness": "wren", "max_steps": STEPS + 1}
channel = 0


def ours():
    global channel
    ready()
    channel += 1
    mine = b'"channel":%d,' % channel

    def ended(event):
        if mine not in event or b'"type":"status"' not in event:
            return False
        if b'"state":"done"' in event:
            return True
        if any(b'"state":"%s"' % s in event for s in (b"failed", b"stopped", b"interrupted")):
            raise SystemExit("the run did not end done: %r" % event[:300])
        return False

    t0 = time.perf_counter()
    bridge.call("agent_start", {"config": CONFIG, "onEvent": {"__channel": channel}})
    t, _ = events.until(ended)
    return t - t0


# The warm-up run's own requests are the peer's bodies.
ours()
bodies = [base64.b64decode(r["body_base64"]) for r in json.loads(standin("GET", "/__standin/requests"))
          if r["path"] == "/api/chat"]
if len(bodies) != STEPS + 1:
    raise SystemExit("the run sent %d model requests, not %d" % (len(bodies), STEPS + 1))
bare = connect()
HEADERS = {"Content-Type": "application/json"}


def peer():
    ready()
    t0 = time.perf_counter()
    for body in bodies:
        bare.request("POST", "/api/chat", body=body, headers=HEADERS)
        json.loads(bare.getresponse().read())
    return time.perf_counter() - t0


peer()
cpu0 = cpu_ms(pid)
a, b = interleave(rounds, ours, peer, warm=False)
cpu = (cpu_ms(pid) - cpu0) / rounds
report("agent run of 300 steps over the bridge", a, "the same 301 requests bare", b,
       "program CPU %.1f ms a round; request bodies %.1f MB a run" % (cpu, sum(map(len, bodies)) / 1e6))
ma, mb = statistics.median(a) * 1000 / STEPS, statistics.median(b) * 1000 / STEPS
print("a step: ours %.3f ms, the model's part %.3f ms, the program's own %.3f ms (target 0.5 ms); "
      "program CPU %.3f ms a step; load %s" % (ma, mb, ma - mb, cpu / STEPS, load()))
