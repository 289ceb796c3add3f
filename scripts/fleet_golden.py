#!/usr/bin/env python3
"""The golden set of scripts/fleet: questions whose answers are known (deploy/golden/golden.json:
`init`, openings, forced wins, draws and lost positions, as the engine's rules score them), asked
of a build before it takes traffic and of the front after a reload. A build or a configuration
that answers one of them wrong is not let serve: its health check asks only `init`, which a build
with wrong moves answers right.

Each question goes on a connection of its own, so that a front spreads them over its replicas.

Run as a command, it asks them of one address, as an operator does of a replica before giving it
questions again or of a front after a reload: `scripts/fleet_golden.py HOST:PORT [ROUNDS]` exits
0 when every answer is right, 1 saying the first wrong one, 2 for a bad command line."""

import ctypes
import json
import os
import socket
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
GOLDEN = os.path.join(os.path.dirname(HERE), "deploy", "golden", "golden.json")
TIMEOUT = 2.0  # seconds for one answer; the slowest question (the empty board) takes ~50 ms


def golden_set(path=GOLDEN):
    """[(what, question bytes, answer bytes)]."""
    with open(path) as f:
        return [(g["what"], g["question"].encode(), g["answer"].encode()) for g in json.load(f)]


def answer(address, port, question):
    """(status, body) of one POST of `question`; raises OSError when none comes."""
    with socket.create_connection((address, port), timeout=TIMEOUT) as s:
        s.sendall(b"POST / HTTP/1.1\r\nHost: golden\r\nContent-Type: application/json\r\n"
                  b"Connection: close\r\nContent-Length: %d\r\n\r\n%s" % (len(question), question))
        out = b""
        while chunk := s.recv(65536):
            out += chunk
    head, _, body = out.partition(b"\r\n\r\n")
    if not head.startswith(b"HTTP/1."):
        raise OSError("no answer (%d bytes back)" % len(out))
    return int(head.split()[1]), body


def first_wrong(address, port, rounds=1, questions=None):
    """None when every golden question (or the first `questions`: the first is `init`) asked of
    address:port, `rounds` times over, gets its known answer; otherwise what the first wrong one
    got, as text."""
    for _ in range(rounds):
        for what, question, expected in golden_set()[:questions]:
            try:
                status, body = answer(address, port, question)
            except OSError as e:
                return "%s: no answer (%s)" % (what, e)
            if (status, body) != (200, expected):
                return "%s: answered %d %r, not %r" % (what, status, body[:100], expected)
    return None


def first_wrong_from(ns, address, port, rounds=1, questions=None):
    """first_wrong, asked from network namespace `ns` (a child process enters it)."""
    read, write = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(read)
        said = "cannot enter the namespace %s" % ns
        try:
            libc = ctypes.CDLL(None, use_errno=True)
            with open("/run/netns/" + ns) as f:
                if libc.setns(f.fileno(), 0x40000000) == 0:  # CLONE_NEWNET
                    said = first_wrong(address, port, rounds, questions) or ""
        except BaseException as e:  # the parent reads whatever went wrong, not a trace
            said = "the golden set could not be asked: %s" % e
        finally:
            os.write(write, said.encode(errors="replace"))
            os._exit(0)
    os.close(write)
    said = b""
    with os.fdopen(read, "rb") as f:
        said = f.read()
    os.waitpid(pid, 0)
    return said.decode() or None


USAGE = "usage: scripts/fleet_golden.py HOST:PORT [ROUNDS]"


def main():
    if len(sys.argv) == 2 and sys.argv[1] in ("-h", "--help"):
        print(USAGE)
        return
    host, _, port = sys.argv[1].rpartition(":") if len(sys.argv) in (2, 3) else ("", "", "")
    rounds = sys.argv[2] if len(sys.argv) == 3 else "1"
    if not host or not port.isdigit() or not 0 < int(port) < 65536 or not rounds.isdigit() \
            or int(rounds) < 1:
        sys.stderr.write(USAGE + "\n  (PORT from 1 to 65535, ROUNDS a whole number from 1)\n")
        sys.exit(2)
    port, rounds = int(port), int(rounds)
    wrong = first_wrong(host.strip("[]"), port, rounds)
    if wrong:
        sys.exit("golden set: " + wrong)
    print("golden set: %d questions, %d round(s), every answer right"
          % (len(golden_set()), rounds))


if __name__ == "__main__":
    main()
