#!/usr/bin/env python3
"""Ship plan and execute over the bridge against git started by this client, in one run.

Called by bench/ship_vs_git.sh with the running program's port, its key, the repository, the
folder of its copies, the rounds and the program's pid. Two pairs, each timed from the request to
the last byte of the answer read (ours) and from git's start to the last byte of its output read
and its exit (the peer), taking turns, each first every other round, after one untimed warm-up:

- plan: `ship_plan` of the 500 changed files, action commit, on the repository, against
  `git status --porcelain=v2 -z --untracked-files=all` and one `git hash-object` of the 500 files;
- execute: `ship_execute` of the plan the page was shown (asked for untimed just before, as the page
  asks for it), against `git add` of the 500 files and `git commit`; each on a copy of its own.

Prints the medians with their ranges, the ratio, the program's CPU a round (its own threads during
the timed command; the git it starts is not in it) and the load.
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from outside import Bridge, cpu_ms, interleave, report, timed_run  # noqa: E402

port, token, repo, copies, rounds = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5])
pid = int(sys.argv[6]) if len(sys.argv) > 6 else 0
FILES = ["d%d/f%d.txt" % (i % 50, i) for i in range(500)]
MESSAGE = "Ship 500 files"
ENV = dict(os.environ, GIT_CONFIG_NOSYSTEM="1", LC_ALL="C")
bridge = Bridge(port, token)
copy = iter(range(2 * rounds + 2))
cpu = []  # the program's CPU during each timed command of ours, in ms


def request(root):
    # The members the page's ship view sends.
    return {"project_path": root, "run_id": None, "files": FILES, "branch": "main", "base": "", "message": MESSAGE,
            "pr_title": "", "pr_body": "", "draft": False, "action": "commit", "amend": False}


def git(root, *args):
    """Seconds from git's start to the last byte of its output and its exit, and the output."""
    return timed_run(["git", "-C", root, *args], env=ENV)


def program(cmd, args, check):
    c0 = cpu_ms(pid)
    t = bridge.timed(cmd, args, check)
    cpu.append(cpu_ms(pid) - c0)
    return t


def ours_plan():
    return program("ship_plan", {"req": request(repo)}, lambda a: b'"hash":' in a)


def peer_plan():
    status, _ = git(repo, "status", "--porcelain=v2", "-z", "--untracked-files=all")
    hashed, blobs = git(repo, "hash-object", "--", *FILES)
    if len(blobs.split()) != len(FILES):
        sys.exit("git hash-object named %d blobs" % len(blobs.split()))
    return status + hashed


def ours_execute():
    req = request(os.path.join(copies, str(next(copy))))
    plan = bridge.call("ship_plan", {"req": req})
    return program("ship_execute", {"req": req, "plan": plan, "shownHash": plan["hash"]},
                   lambda a: b'"error":null}' in a)


def peer_execute():
    root = os.path.join(copies, str(next(copy)))
    added, _ = git(root, "add", "--", *FILES)
    committed, _ = git(root, "commit", "-q", "-m", MESSAGE)
    return added + committed


for name, ours, peer_name, peer in (("ship_plan over the bridge", ours_plan, "git status + hash-object", peer_plan),
                                    ("ship_execute over the bridge", ours_execute, "git add + commit", peer_execute)):
    a, b = interleave(rounds, ours, peer)
    per_round = sum(cpu[1:]) / len(cpu[1:])  # the warm-up's left out
    report(name, a, peer_name, b, "program CPU %.1f ms a round; answer %d bytes" % (per_round, bridge.last_bytes))
    cpu.clear()
