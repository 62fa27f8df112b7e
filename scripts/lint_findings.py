#!/usr/bin/env python3
"""Reads clang-tidy's findings for scripts/lint and decides whether the check passes.

Every finding fails the check, but one kind: a function longer than the size check allows passes
while scripts/long-functions.txt lists it (file and name) with a length it has not outgrown. The
list only shrinks: an entry whose function is no longer too long, or is gone, fails the check too,
so the list always names exactly today's long functions.

Usage: lint_findings.py TIDY_LOG LONG_FUNCTIONS_TXT SOURCE_ROOT [--write]
  --write  rewrites the list from today's findings (for the commit that shortens a function).
"""
import os
import re
import sys

ANSI = re.compile(r"\x1b\[[0-9;]*m")
FINDING = re.compile(r"^(?P<file>/[^:]+):(?P<line>\d+):(?P<col>\d+): (?P<kind>warning|error): (?P<text>.*?)(?: \[(?P<check>[\w.,-]+)\])?$")
SIZE_NOTE = re.compile(r"^(?P<file>/[^:]+):\d+:\d+: note: (?P<lines>\d+) lines including whitespace and comments")
SIZE_NAME = re.compile(r"function '(?P<name>[^']+)' exceeds recommended size")


def read_list(path):
    allowed = {}
    if not os.path.exists(path):
        return allowed
    with open(path, encoding="utf-8") as f:
        for raw in f:
            line = raw.strip()
            if not line or line.startswith("#"):
                continue
            lines, file, name = line.split(None, 2)
            allowed[(file, name)] = int(lines)
    return allowed


def main():
    log, list_path, root = sys.argv[1], sys.argv[2], os.path.realpath(sys.argv[3])
    write = "--write" in sys.argv[4:]
    findings, long_functions = [], {}
    pending = None  # the size finding whose note (its length) comes next
    with open(log, encoding="utf-8", errors="replace") as f:
        for raw in f:
            line = ANSI.sub("", raw.rstrip("\n"))
            m = FINDING.match(line)
            if m:
                rel = os.path.relpath(os.path.realpath(m["file"]), root)
                if m["check"] == "readability-function-size":
                    name = SIZE_NAME.search(m["text"])
                    pending = (rel, name["name"] if name else "?")
                else:
                    finding = f"{rel}:{m['line']}: {m['text']} [{m['check'] or m['kind']}]"
                    if finding not in findings:
                        findings.append(finding)
                    pending = None
                continue
            n = SIZE_NOTE.match(line)
            if n and pending:
                long_functions[pending] = max(long_functions.get(pending, 0), int(n["lines"]))
                pending = None

    if write:
        with open(list_path, "w", encoding="utf-8") as f:
            f.write("# Functions of src/ longer than the size check's 80 lines, with their length today\n")
            f.write("# (lines, file, name). They may shrink, not grow; scripts/lint fails on one that is\n")
            f.write("# missing here, longer than listed, or listed but no longer too long.\n")
            for (file, name), lines in sorted(long_functions.items()):
                f.write(f"{lines} {file} {name}\n")
        print(f"wrote {len(long_functions)} long functions to {os.path.relpath(list_path, root)}")

    allowed = read_list(list_path)
    failures = list(findings)
    for key, lines in sorted(long_functions.items()):
        file, name = key
        if key not in allowed:
            failures.append(f"{file}: '{name}' is {lines} lines long (at most 80 for a function not in the list)")
        elif lines > allowed[key]:
            failures.append(f"{file}: '{name}' grew to {lines} lines (listed at {allowed[key]}; it may only shrink)")
        elif lines < allowed[key]:
            print(f"note: {file}: '{name}' shrank to {lines} lines: lower its entry (scripts/lint_findings.py --write)")
    for key, lines in sorted(allowed.items()):
        if key not in long_functions:
            failures.append(f"{key[0]}: '{key[1]}' is listed as long but is not any more: remove its entry")

    for failure in failures:
        print(failure)
    if failures:
        print(f"clang-tidy: {len(failures)} finding(s)")
        return 1
    print(f"clang-tidy: no findings ({len(long_functions)} listed long functions, none grown)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
