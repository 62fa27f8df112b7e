#!/usr/bin/env python3
"""Tool calls through the program's tool-server commands against bench/mcp_peer.py, in one run.

Called by bench/tool_server_vs_python.sh with the running program's port, its key, the folder of
the pinned servers, the folder of the big file, the rounds and the program's pid. The program is
given the two servers as the page gives them (`mcp_save_server`, then `mcp_connect`); the peer
starts its own of each, from this process, with bench/mcp_peer.py's client. Each pair takes turns,
each side first every other round, after one untimed warm-up:

- echo: one `mcp_call_tool` of server-everything's `echo`, from the POST to the last byte of the
  answer, against one `tools/call` written to the peer's server and its reply read and parsed;
- echo, 64 in flight: 64 `mcp_call_tool` of `echo`, one on each of 64 kept-alive connections,
  all written before any answer is read, from the first request to the last byte of the last
  answer, against 64 `tools/call` written to the peer's server at once and their 64 replies read
  and parsed (bench/mcp_peer.py's `echo-par` with as many calls as in flight);
- read: one `read_text_file` of 5 MB from server-filesystem, the same way;
- connect: `mcp_connect` (the server started, initialized, its tools listed, the page's view of
  them), against the peer's start, `initialize` and `tools/list`; each side's server is ended
  untimed after the round (`mcp_disconnect` for ours).

Prints the medians with their ranges, the ratio, the program's CPU a round (its own threads during
the timed command; the server is not in it) and the load.
"""

import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import mcp_peer  # noqa: E402
from outside import Bridge, cpu_ms, interleave, report  # noqa: E402

port, token, peers, files, rounds = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5])
pid = int(sys.argv[6]) if len(sys.argv) > 6 else 0
EVERYTHING = [os.path.join(peers, "mcp-server-everything")]
FILESYSTEM = [os.path.join(peers, "mcp-server-filesystem"), files]
BIG = os.path.join(files, "big.txt")
SIZE = os.path.getsize(BIG)
bridge = Bridge(port, token)
cpu = []  # the program's CPU during each timed command of ours, in ms


def program(cmd, args, check):
    c0 = cpu_ms(pid)
    t = bridge.timed(cmd, args, check)
    cpu.append(cpu_ms(pid) - c0)
    return t


for name, argv in (("everything", EVERYTHING), ("files", FILESYSTEM)):
    bridge.call("mcp_save_server", {"server": {"name": name, "command": argv[0], "args": argv[1:], "env": {}},
                                    "original": None})
    view = bridge.call("mcp_connect", {"name": name})
    if view.get("status") != "ok":
        sys.exit("mcp_connect %s: %r" % (name, view))


class Peer:
    """One server of the peer's own, started and initialized by mcp_peer.py's client."""

    def __init__(self, argv):
        self.p = mcp_peer.start(argv)
        mcp_peer.initialize(self.p)
        self.id = 0

    def call(self, tool, args):
        self.id += 1
        t0 = time.perf_counter()
        mcp_peer.send(self.p, mcp_peer.call(self.id, tool, args))
        self.p.stdin.flush()
        r = mcp_peer.reply(self.p)
        text = "\n".join(c.get("text", "") for c in r["result"]["content"])
        return time.perf_counter() - t0, text

    def in_flight(self, tool, args, k):
        """K calls written at once, then their K replies read and parsed; the seconds it took and
        the shortest text of a reply."""
        t0 = time.perf_counter()
        for _ in range(k):
            self.id += 1
            mcp_peer.send(self.p, mcp_peer.call(self.id, tool, args))
        self.p.stdin.flush()
        shortest = None
        for _ in range(k):
            r = mcp_peer.reply(self.p)
            text = "\n".join(c.get("text", "") for c in r["result"]["content"])
            shortest = len(text) if shortest is None else min(shortest, len(text))
        return time.perf_counter() - t0, shortest

    def end(self):
        self.p.kill()
        self.p.wait()


def ours_call(server, tool, args, least):
    return lambda: program("mcp_call_tool", {"server": server, "tool": tool, "arguments": args},
                           lambda a: len(a) > least and b'"is_error":false' in a[-40:])


def peer_call(peer, tool, args, least):
    def run():
        t, text = peer.call(tool, args)
        if len(text) < least:
            sys.exit("the peer's %s gave %d characters" % (tool, len(text)))
        return t
    return run


IN_FLIGHT = 64
callers = [Bridge(port, token) for _ in range(IN_FLIGHT)]
sending = []  # seconds from the first request to the last one written, each round of ours


def ours_in_flight(server, tool, args):
    body = {"server": server, "tool": tool, "arguments": args}

    def run():
        c0 = cpu_ms(pid)
        t0 = time.perf_counter()
        for c in callers:
            c.send("mcp_call_tool", body)
        sending.append(time.perf_counter() - t0)
        answers = [c.answer() for c in callers]
        t = time.perf_counter() - t0
        cpu.append(cpu_ms(pid) - c0)
        bridge.last_bytes = len(answers[-1])
        for a in answers:
            if not a.startswith(b'{"ok":true') or b'"is_error":false' not in a[-40:]:
                sys.exit("mcp_call_tool in flight: unexpected answer %r" % a[:300])
        return t
    return run


def peer_in_flight(peer, tool, args):
    def run():
        t, shortest = peer.in_flight(tool, args, IN_FLIGHT)
        if shortest < 2:
            sys.exit("the peer's %s gave %d characters" % (tool, shortest))
        return t
    return run


def ours_connect():
    bridge.call("mcp_disconnect", {"name": "everything"})
    return program("mcp_connect", {"name": "everything"}, lambda a: b'"status":"ok"' in a and b'"tools":[{' in a)


def peer_connect():
    t0 = time.perf_counter()
    p = mcp_peer.start(EVERYTHING)
    mcp_peer.initialize(p)
    mcp_peer.send(p, {"jsonrpc": "2.0", "id": 1, "method": "tools/list", "params": {}})
    p.stdin.flush()
    listed = mcp_peer.reply(p)
    t = time.perf_counter() - t0
    p.kill()
    p.wait()
    if not listed["result"]["tools"]:
        sys.exit("the peer's server listed no tools")
    return t


everything, filesystem = Peer(EVERYTHING), Peer(FILESYSTEM)
echo = {"message": "hi"}
for name, ours, peer_name, peer, n in (
        ("echo through mcp_call_tool", ours_call("everything", "echo", echo, 10), "mcp_peer.py's echo",
         peer_call(everything, "echo", echo, 2), 20 * rounds),
        ("64 echoes in flight through mcp_call_tool (64 connections)", ours_in_flight("everything", "echo", echo),
         "mcp_peer.py's 64 in flight", peer_in_flight(everything, "echo", echo), 20 * rounds),
        ("5 MB read_text_file through mcp_call_tool", ours_call("files", "read_text_file", {"path": BIG}, SIZE),
         "mcp_peer.py's read", peer_call(filesystem, "read_text_file", {"path": BIG}, SIZE), rounds),
        ("mcp_connect", ours_connect, "mcp_peer.py's connect", peer_connect, rounds)):
    a, b = interleave(n, ours, peer)
    per_round = sum(cpu[1:]) / len(cpu[1:])  # the warm-up's left out
    extra = "; the 64 requests written in %.2f ms (median)" % (1000 * sorted(sending)[len(sending) // 2]) \
        if sending else ""
    report(name, a, peer_name, b, "%d rounds; program CPU %.2f ms a round; answer %d bytes%s" %
           (n, per_round, bridge.last_bytes, extra))
    cpu.clear()
    sending.clear()
everything.end()
filesystem.end()
