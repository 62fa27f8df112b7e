#!/usr/bin/env python3
"""An agent arena over the bridge against the git a shell runs for its worktrees and captures.

Called by bench/arena_vs_git.sh with the running program's port, its key, the project, a folder
for the peer's worktrees, the rounds and the program's pid. The contenders' model is the tests'
HTTP stand-in answering every turn of the local runtime's chat at once with "DONE", set as the
program's endpoint. Each round times:

- ours: `agent_arena_start` of three built-in contenders, as the page sends it (the record's
  changes come on a channel of the page's event stream, held open by this process), from the POST
  to the last byte of its answer (the start: checks, the snapshot, the three worktrees), and to
  the channel's "finished" event read (the whole arena: the start, each contender's run against
  the stand-in, one after the other as local contenders are, the capture of its worktree and the
  record saved and sent); then, untimed, `agent_arena_discard` removes the worktrees;
- the peer: the in-process pairs' peers from one `sh -c` each, started here and waited for:
  three `git worktree add --detach` (BM_ArenaStartShellPeer's), then for each worktree the capture's
  git commands with their outputs to /dev/null (BM_ArenaCaptureShellPeer's); the worktrees are
  removed untimed.

The two take turns, each first every other round, after one untimed warm-up. Prints the medians
with their ranges, the ratios, the program's CPU a round (its own threads, from the start to the
end event; the git it starts is not in it) and the load.
"""

import json
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from outside import Bridge, Events, Standin, cpu_ms, interleave, report, timed_run  # noqa: E402

port, token, repo, trees, rounds = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5])
pid = int(sys.argv[6]) if len(sys.argv) > 6 else 0
DONE = {"model": "m", "message": {"role": "assistant", "content": "DONE"}, "done": True, "prompt_eval_count": 10,
        "eval_count": 5}
model = Standin({"routes": [{"method": "POST", "path": "/api/chat", "repeat": True,
                             "reply": {"headers": [["Content-Type", "application/json"]], "body_json": DONE}}]})
ENV = dict(os.environ, GIT_CONFIG_NOSYSTEM="1", LC_ALL="C")
REQ = {"project_path": repo, "objective": "Say DONE.", "verify": None, "timeout_min": 10,
       "contenders": [{"harness": "wren", "model": "m"}] * 3}
TREES = [os.path.join(trees, str(n)) for n in (1, 2, 3)]
START = " && ".join("git -C %s worktree add -q --detach %s HEAD" % (repo, t) for t in TREES)
CAPTURE = " && ".join("cd %s && git add -A -N . && git diff --numstat -z --no-renames HEAD >/dev/null && "
                      "git diff --raw -z --no-renames HEAD >/dev/null && git diff --binary --no-renames HEAD >/dev/null"
                      % t for t in TREES)
REMOVE = "; ".join("git -C %s worktree remove --force %s" % (repo, t) for t in TREES)

bridge = Bridge(port, token)
bridge.call("set_setting", {"key": "endpoint", "value": model.url()})
events = Events(port, token)
channel = 0
start_ours, start_peer, cpu = [], [], []


def ours():
    global bridge, channel
    # The program closes a connection idle for 15 s, as long as two of the peer's rounds can take:
    # each round opens its own, untimed, as the page's next call would.
    bridge.close()
    bridge = Bridge(port, token)
    channel += 1
    mark = b'"channel":%d,' % channel
    c0 = cpu_ms(pid)
    t0 = time.perf_counter()
    answer = bridge.raw("agent_arena_start", {"req": REQ, "onEvent": {"__channel": channel}})
    started = time.perf_counter() - t0
    if not answer.startswith(b'{"ok":true'):
        sys.exit("agent_arena_start: %r" % answer[:300])
    end, event = events.until(lambda e: mark in e and b'"type":"finished"' in e)
    cpu.append(cpu_ms(pid) - c0)
    arena = json.loads(event.split(b"data: ", 1)[1])["message"]["arena"]
    if arena["state"] != "done" or any(c["status"] != "done" for c in arena["contenders"]):
        sys.exit("the arena did not end as done: %s" % json.dumps(arena)[:600])
    bridge.call("agent_arena_discard", {"id": json.loads(answer)["value"]})
    start_ours.append(started)
    return end - t0


def sh(script):
    return timed_run(["sh", "-c", script], env=ENV)[0]


def peer():
    started = sh(START)
    captured = sh(CAPTURE)
    sh(REMOVE)
    start_peer.append(started)
    return started + captured


a, b = interleave(rounds, ours, peer)
per_round = sum(cpu[1:]) / len(cpu[1:])  # the warm-up's left out
report("agent_arena_start's answer", start_ours[1:], "three git worktree add", start_peer[1:])
report("the arena to its end event", a, "the worktrees and three captures", b, "program CPU %.0f ms a round" % per_round)
