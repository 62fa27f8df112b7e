#!/usr/bin/env python3
"""The list of a project's changes over the bridge against `git status --porcelain=v2 -z
--untracked-files=all`, in one run.

Called by bench/git_status_vs_git.sh with the running program's port, its key, the repository
(10,000 committed files, 1,000 changes), the rounds and the program's pid. Each round times (a)
`ship_info` of the project, the call the page's ship dialog makes to list the changes, from its
POST on a kept-alive connection to the last byte of the answer read, and (b) the git status
alone in the same repository, started by this process and read to the last byte of its output
and its exit. Rounds interleaved after one untimed call of each.
"""

import os
import sys

from outside import Bridge, cpu_ms, interleave, report, timed_run

port, token, repo, rounds = int(sys.argv[1]), sys.argv[2], sys.argv[3], int(sys.argv[4])
pid = int(sys.argv[5]) if len(sys.argv) > 5 else 0
ENV = dict(os.environ, GIT_CONFIG_NOSYSTEM="1", LC_ALL="C")
STATUS = ["git", "-C", repo, "status", "--porcelain=v2", "-z", "--untracked-files=all"]
bridge = Bridge(port, token, "bench")
bridge.call("add_project", {"path": repo})


def ours():
    return bridge.timed("ship_info", {"source": {"project_path": repo}},
                        check=lambda a: a.count(b'"from_run":') == 1000)


def peer():
    t, out = timed_run(STATUS, env=ENV)
    if out.count(b"\0") < 1000:
        raise SystemExit("git status listed %d entries" % out.count(b"\0"))
    return t


c0 = cpu_ms(pid)
a, b = interleave(rounds, ours, peer)
report("ship_info of 1,000 changes in 10,000 files", a, "git status --porcelain=v2", b,
       "program CPU %.1f ms a round (its git children not in it); answer %d bytes"
       % ((cpu_ms(pid) - c0) / (rounds + 1), bridge.last_bytes))
