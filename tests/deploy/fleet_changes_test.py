"""Changes that check themselves (--case):

  golden   the golden set (deploy/golden/golden.json): every answer is what a search of the whole
           game tree, written here from the engine's rules, gives, and what the built bot answers
  builds   on a fleet of three under the good client: an upgrade to a good build; an upgrade to
           a build whose moves are wrong (it answers `init` right), stopped at its canary and
           put back; `rollback` after it, to the build before, not the wrong one; `rollback`
           after that rollback, refused, not forward again; the good build again; `down`, `up`
           from the wrong build refused, `up` from the good one; `rollback` after it; `down`
           and `up` with no --bot, on the build it went back to
  reload   on a fleet of three under the good client: a file with an unknown keyword, refused
           naming the operator's file and line; a valid file whose health check can never pass,
           and one whose front answers every question itself, each refused by the front tried
           on it before the reload, the running front unchanged; a file that reads a variable
           of the operator's shell, which the front's master lacks, reverted once the new
           worker answers the golden set wrong; then the shipped file again and a good change,
           taken, and kept by the front that `up` starts again once it was killed

The good client must get no failed or wrong answer but, in the reload that is reverted, the
front's own.
Each step's time and the good client's figures are printed.
"""

import functools
import hashlib
import json
import os
import re
import shutil
import signal
import socket
import stat
import subprocess
import sys
import time

from deploy_support import Bot, arguments, check, main
from fleet_support import (Fleet, GoodClient, Monitor, alerts_received, require_fleet,
                           send_and_read, table_row)

LIMIT = 90.0  # no client runs longer, whatever happens

# A build that answers `init` as the bot does, and every move with the first free cell. It logs
# the Host of each question: the front's checks, the golden set and the clients each send their
# own.
WRONG_BUILD = r'''#!/usr/bin/env python3
import http.server, json, sys

class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_POST(self):
        sys.stderr.write("wrong build asked, Host: %s\n" % self.headers.get("Host"))
        sys.stderr.flush()
        question = json.loads(self.rfile.read(int(self.headers["Content-Length"])))
        if question.get("action") == "init":
            body = b'{"name":"QuenlorBruskoTictactoe"}'
        else:
            board = question.get("board") or {}
            free = [c for c in ("%d-%d" % (r, k) for r in range(3) for k in range(3))
                    if not board.get(c)]
            body = b'{"play":"%s","Comment":"score 0"}' % (free[0] if free else "-1--1").encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass

host, port = sys.argv[sys.argv.index("-listen-addr") + 1].rsplit(":", 1)
http.server.ThreadingHTTPServer((host, int(port)), Handler).serve_forever()
'''


def test():
    a = arguments("--case", "--instrumented")
    CASES[a.case](a)


# The golden set against the engine's rules and the built bot.

LINES = [[(0, 0), (0, 1), (0, 2)], [(1, 0), (1, 1), (1, 2)], [(2, 0), (2, 1), (2, 2)],
         [(0, 0), (1, 0), (2, 0)], [(0, 1), (1, 1), (2, 1)], [(0, 2), (1, 2), (2, 2)],
         [(0, 0), (1, 1), (2, 2)], [(0, 2), (1, 1), (2, 0)]]
CELLS = [(x, y) for x in range(3) for y in range(3)]


@functools.lru_cache(maxsize=None)
def best(grid, player):
    """(cell, score) for `player` to move on `grid` (a 9-tuple of 0, 1, 2): the first free cell
    of the highest score, where a win with n marks on the board scores 100 - n, a full board 0,
    and any other move minus the opponent's best reply; ((-1, -1), -999) with no free cell."""
    found, top = (-1, -1), -999
    for x, y in CELLS:
        if grid[3 * x + y] == 0:
            after = grid[:3 * x + y] + (player,) + grid[3 * x + y + 1:]
            n = sum(1 for v in after if v > 0)
            if any(all(after[3 * i + j] == player for i, j in line) for line in LINES):
                score = 100 - n
            elif n == 9:
                score = 0
            else:
                score = -best(after, 2 if player == 1 else 1)[1]
            if score > top:
                found, top = (x, y), score
    return found, top


def expected(question):
    q = json.loads(question)
    if q["action"] == "init":
        return '{"name":"QuenlorBruskoTictactoe"}'
    board, you = q.get("board") or {}, q.get("you", "")
    grid = tuple(0 if board.get("%d-%d" % c, "") in ("", " ") else
                 1 if board.get("%d-%d" % c) == you else 2 for c in CELLS)
    (x, y), score = best(grid, 1)
    return '{"play":"%d-%d","Comment":"score %d"}' % (x, y, score)


def golden_case(a):
    sys.path.insert(0, os.path.join(a.source, "scripts"))
    from fleet_golden import first_wrong, golden_set
    golden = golden_set()
    kinds = {what.split(":")[0] for what, _, _ in golden}
    check({"init", "opening", "forced win", "draw", "lost"} <= kinds,
          "the golden set lacks some kinds of position: it has %s" % sorted(kinds))
    for what, question, answer in golden:
        check(expected(question.decode()) == answer.decode(),
              "golden %r: the set says %s, the engine's rules give %s"
              % (what, answer.decode(), expected(question.decode())))
    bot = Bot(a.bot, a.source, os.path.join(a.scratch, "bot.log"))
    try:
        wrong = first_wrong("127.0.0.1", bot.port)
        command = [sys.executable, os.path.join(a.source, "scripts", "fleet_golden.py"),
                   "127.0.0.1:%d" % bot.port]
        said = subprocess.run(command, capture_output=True, text=True, timeout=30)
        bot.kill()
        unanswered = subprocess.run(command, capture_output=True, text=True, timeout=30)
    finally:
        bot.stop()
    check(wrong is None, "the built bot: " + str(wrong))
    check(said.returncode == 0 and "every answer right" in said.stdout,
          "scripts/fleet_golden.py on the bot: exit %d: %s" % (said.returncode, said.stderr))
    check(unanswered.returncode == 1 and "no answer" in unanswered.stderr,
          "scripts/fleet_golden.py with no bot: exit %d: %s%s"
          % (unanswered.returncode, unanswered.stdout, unanswered.stderr))
    for args in ([], ["127.0.0.1"], ["127.0.0.1:http"], ["127.0.0.1:0"], ["127.0.0.1:80", "0"],
                 ["127.0.0.1:80", "x"]):
        misused = subprocess.run(command[:2] + args, capture_output=True, text=True, timeout=30)
        check(misused.returncode == 2 and misused.stderr.startswith("usage: ")
              and "Traceback" not in misused.stderr,
              "scripts/fleet_golden.py %s: exit %d: %s" % (args, misused.returncode, misused.stderr))
    print("%d golden questions, each as the rules and the bot answer it" % len(golden))


# Builds: upgrade, a wrong build, down and up, rollback.

def builds_record(fleet):
    with open(os.path.join(fleet.dir, "builds.json")) as f:
        return json.load(f)


def on_disk(fleet):
    return sorted(int(g) for g in os.listdir(os.path.join(fleet.dir, "bin")))


def running(fleet):
    """{replica: the build folder its process runs from}."""
    return {r["index"]: os.path.basename(os.path.dirname(os.readlink("/proc/%d/exe"
                                                                      % r["proc"]["pid"])))
            for r in fleet.state()["replicas"]}


def fleet_namespaces(fleet):
    out = subprocess.run(["ip", "netns", "list"], capture_output=True, text=True).stdout
    fleet_id = "ttf" + hashlib.sha1(os.path.realpath(fleet.dir).encode()).hexdigest()[:6] + "-"
    return [line.split()[0] for line in out.splitlines() if line.startswith(fleet_id)]


def builds_case(a):
    require_fleet(a)
    fleet = Fleet(a)
    good = None
    # The same program under other digests, none of them build/tictactoe-bot's.
    first_build, good_build = (os.path.join(a.scratch, name) for name in ("first", "good"))
    for path in (first_build, good_build):
        shutil.copy2(a.bot, path)
        with open(path, "ab") as f:
            f.write(b"\0another build of the same source: %s\0" % path.encode())
    wrong_build = os.path.join(a.scratch, "wrong-build")
    with open(wrong_build, "w") as f:
        f.write(WRONG_BUILD)
    os.chmod(wrong_build, os.stat(wrong_build).st_mode | stat.S_IXUSR)
    steps = []

    def step(name, *args, refused=False):
        began = time.monotonic()
        code, out, err = fleet.run(*args, timeout=120)
        done = time.monotonic()
        steps.append((name, began, done))
        print("%s: %.2f s, exit %d%s" % (name, done - began, code,
                                        ": " + err.strip().splitlines()[-1] if err.strip()
                                        else ""), flush=True)
        if refused:
            check(code != 0, "%s was not refused: %s" % (name, out))
        else:
            check(code == 0, "%s: exit %d: %s" % (name, code, err.strip() or out))
        return out + err

    def on(build, when):
        check(running(fleet) == {1: build, 2: build, 3: build},
              "%s, replicas run %s" % (when, running(fleet)))

    def recorded(current, last_good, disk, when):
        record = builds_record(fleet)
        check(record["current"] == current and record["last_good"] == last_good,
              "%s, the record says %s" % (when, record))
        check(on_disk(fleet) == disk, "%s, builds on disk: %s" % (when, on_disk(fleet)))

    def clients_done(good, start):
        good.stop()
        report(good, [("before", start, steps[0][1])] + steps + [
            ("after", steps[-1][2], float("inf"))], start)
        check(not good.failures, "the good client saw %d failures, the first: %s"
              % (len(good.failures), good.failures[:3]))

    try:
        fleet.bot = first_build
        fleet.up(3)
        good = GoodClient(fleet.port, LIMIT)
        start = time.monotonic()
        good.start()
        time.sleep(1)
        step("upgrade to a good build", "--bot", good_build, "upgrade")
        on("2", "after the upgrade")

        said = step("upgrade to a wrong build", "--bot", wrong_build, "upgrade", refused=True)
        check("answered" in said and "golden" in said,
              "the refused upgrade does not say which golden answer was wrong: %s" % said)
        got = alerts_received(fleet, "TictactoeChangeRefused", 10, since=steps[-1][1],
                              labels={"change": "upgrade"})
        check(got, "no TictactoeChangeRefused for the upgrade reached the receiver")
        print("TictactoeChangeRefused reached %s %.1f s after the upgrade began"
              % (got[0][1], got[0][0]), flush=True)
        on("2", "after the wrong build")
        asked = []
        for i in (1, 2, 3):
            with open(os.path.join(fleet.dir, "replica%d.log" % i), errors="replace") as f:
                asked += [line.strip() for line in f if line.startswith("wrong build asked")]
        hosts = sorted(set(asked))
        check(asked and all(h.endswith(("Host: golden", "Host: tictactoe-bot")) for h in hosts),
              "the wrong build was asked by %s" % hosts)
        recorded(2, 1, [1, 2], "after the wrong build")

        # After a failed upgrade: back to the build before the one that ran, not to the wrong
        # one; after a rollback: nowhere, not forward again.
        said = step("rollback after the failed upgrade", "rollback")
        on("1", "after the rollback")
        check("back on build 1" in said, "rollback does not name the build it went to: %s"
              % said)
        recorded(1, None, [1], "after the rollback")
        step("rollback after a rollback", "rollback", refused=True)
        on("1", "after a refused rollback")
        step("upgrade to the good build again", "--bot", good_build, "upgrade")
        on("4", "after the second upgrade")
        recorded(4, 1, [1, 4], "after the second upgrade")
        time.sleep(1)
        clients_done(good, start)
        downed, err = fleet.down()
        check(downed, "scripts/fleet down: " + err)

        # Up again: not from the wrong build, which is asked the golden set before the front
        # starts; from the build that ran, the same build with the same one to go back to.
        fleet.bot = wrong_build
        code, out, err = fleet.run("up", 3)
        check(code != 0 and "golden" in err, "up from the wrong build: exit %d: %s"
              % (code, err.strip() or out))
        check(not fleet_namespaces(fleet), "the refused up left %s" % fleet_namespaces(fleet))
        recorded(4, 1, [1, 4], "after the refused up")
        fleet.bot = good_build
        fleet.up(3)
        on("4", "after down and up")
        recorded(4, 1, [1, 4], "after down and up")
        good = GoodClient(fleet.port, LIMIT)
        start, steps[:] = time.monotonic(), []
        good.start()
        time.sleep(1)
        step("rollback after down and up", "rollback")
        on("1", "after the rollback")
        recorded(1, None, [1], "after the rollback")
        time.sleep(1)
        clients_done(good, start)

        # Up with no --bot after a rollback and `down`: the build the fleet went back to, not
        # the one it left, which build/tictactoe-bot may still be. A folder under bin/ that the
        # record does not know goes.
        downed, err = fleet.down()
        check(downed, "scripts/fleet down: " + err)
        os.makedirs(os.path.join(fleet.dir, "bin", "7"))
        up = subprocess.run([sys.executable, fleet.script, "--dir", fleet.dir, "up", "3"],
                            capture_output=True, text=True, timeout=60)
        check(up.returncode == 0, "up with no --bot: exit %d: %s" % (up.returncode, up.stderr))
        on("1", "after up with no --bot")
        recorded(1, None, [1], "after up with no --bot")
    finally:
        if good:
            good.stop()
        downed, err = fleet.down()
    check(downed, "scripts/fleet down: " + err)


# Reloads.

def edited(source, scratch, name, old, new):
    """A copy of the shipped front configuration with `old` replaced by `new` once, and the
    number of the line where the change begins."""
    with open(source) as f:
        text = f.read()
    check(text.count(old) == 1, "the shipped configuration has no single %r" % old)
    path = os.path.join(scratch, name)
    with open(path, "w") as f:
        f.write(text.replace(old, new))
    return path, text[:text.index(old)].count("\n") + 1


def reload_case(a):
    require_fleet(a)
    fleet = Fleet(a)
    good = monitor = None
    shipped = os.path.join(a.source, "deploy", "haproxy", "tictactoe-bot.cfg")
    unknown, unknown_line = edited(shipped, a.scratch, "unknown-keyword.cfg",
                                   "    timeout server 500ms\n", "    timeout serverr 500ms\n")
    never_up, _ = edited(shipped, a.scratch, "check-typo.cfg",
                         'expect string "{\\"name\\":\\"QuenlorBruskoTictactoe\\"}"',
                         'expect string "{\\"name\\":\\"QuenlorBruskoTicTactoe\\"}"')
    answers_itself, _ = edited(
        shipped, a.scratch, "answers-itself.cfg", "    default_backend tictactoe_bot\n",
        '    http-request return status 200 content-type text/plain string '
        '"{\\"play\\":\\"0-0\\",\\"Comment\\":\\"score 0\\"}"\n'
        "    default_backend tictactoe_bot\n")
    # A file that reads a variable the operator's shell has and the front's master has not: the
    # front tried on it passes, the front reloaded on it answers every question itself.
    environment, _ = edited(
        shipped, a.scratch, "reads-environment.cfg", "    default_backend tictactoe_bot\n",
        '    http-request return status 200 content-type text/plain string '
        '"{\\"play\\":\\"0-0\\",\\"Comment\\":\\"score 0\\"}" '
        "unless { env(TICTACTOE_FRONT_READY) -m found }\n"
        "    default_backend tictactoe_bot\n")
    good_change, _ = edited(shipped, a.scratch, "good-change.cfg", "    timeout check 100ms\n",
                            "    timeout check 150ms\n")
    steps = []

    def step(name, config, refused):
        began = time.monotonic()
        code, out, err = fleet.run("--config", config, "reload", timeout=60)
        done = time.monotonic()
        steps.append((name, began, done))
        print("%s: %.2f s, exit %d: %s" % (name, done - began, code,
                                          (err.strip() or out.strip()).replace("\n", " | ")),
              flush=True)
        check((code != 0) == refused, "%s: exit %d: %s" % (name, code, err.strip() or out))
        return err

    try:
        fleet.up(3)
        monitor = Monitor(os.path.join(fleet.dir, "admin.sock"), LIMIT)
        monitor.start()
        good = GoodClient(fleet.port, LIMIT)
        start = time.monotonic()
        good.start()
        time.sleep(1)
        said = step("an unknown keyword", unknown, refused=True)
        check("[%s:%d]" % (unknown, unknown_line) in said,
              "the refusal does not name %s:%d: %s" % (unknown, unknown_line, said))
        check(".check" not in said, "the refusal names the fleet's own file: %s" % said)
        time.sleep(0.5)
        before = worker_pid(fleet)
        said = step("a check that never passes", never_up, refused=True)
        check("failed its checks" in said and "nothing changed" in said,
              "the bad reload does not say what failed, and that nothing changed: %s" % said)
        time.sleep(1)
        said = step("a front that answers itself", answers_itself, refused=True)
        check("golden" in said and "nothing changed" in said,
              "the bad reload does not say what failed, and that nothing changed: %s" % said)
        check(worker_pid(fleet) == before, "a refused reload changed the front's worker")
        deadline = time.monotonic() + 15
        got = []
        while len(got) < 2 and time.monotonic() < deadline:
            got = alerts_received(fleet, "TictactoeChangeRefused", 1, since=steps[-2][1],
                                  labels={"change": "reload"})
        check({g[2]["config"] for g in got} == {never_up, answers_itself},
              "TictactoeChangeRefused for the two refused reloads did not reach "
              "the receiver: %s" % got)
        print("TictactoeChangeRefused reached %s %.1f and %.1f s after the first refused reload "
              "began" % (got[0][1], got[0][0], got[-1][0]), flush=True)
        time.sleep(1)
        os.environ["TICTACTOE_FRONT_READY"] = "1"
        try:
            said = step("a file that reads the shell's environment", environment, refused=True)
        finally:
            del os.environ["TICTACTOE_FRONT_READY"]
        check("reverted" in said and "golden" in said,
              "the reload answering itself does not say it was reverted, and why: %s" % said)
        check(worker_pid(fleet) != before, "the reverted reload left the worker it replaced")
        time.sleep(1)
        step("the shipped file", shipped, refused=False)
        check(worker_pid(fleet) != before, "a reload on the shipped file kept the worker")
        time.sleep(0.5)
        step("a good change", good_change, refused=False)
        time.sleep(1)
        good.stop()
        monitor.stop()
        report(good, [("before", start, steps[0][1])] + steps + [
            ("after", steps[-1][2], float("inf"))], start)
        left = monitor.others_left_out([])
        print("front's changes: %s" % (left or "none"))
        check(not left, "the front left replicas out: %s" % left)
        # Between the reload on the file that reads the environment and its revert, the front
        # answered for the replicas.
        lo, hi = steps[3][1], steps[3][2]
        outside = [f for f in good.failures if not lo <= f[0] < hi]
        check(not outside, "the good client saw %d failures, the first: %s"
              % (len(outside), outside[:3]))
        own = [f for f in good.failures if lo <= f[0] < hi]
        check(all(f[1].startswith("200 b'{\"play\":\"0-0\"") for f in own),
              "failures other than the front's own answer: %s" % own[:3])
        print("the front's own answers before its revert: %d" % len(own))

        # The front started again by `up`, with no --config, runs the file of the last reload
        # that took, not the shipped one.
        os.kill(fleet.state()["front"]["pid"], signal.SIGKILL)
        fleet("up")
        with open(os.path.join(fleet.dir, "haproxy.cfg")) as f:
            check("timeout check 150ms" in f.read(),
                  "the front started again does not run the file of the last reload")
    finally:
        for part in (good, monitor):
            if part:
                part.stop()
        downed, err = fleet.down()
    check(downed, "scripts/fleet down: " + err)


def worker_pid(fleet):
    with socket.socket(socket.AF_UNIX) as s:
        s.settimeout(2)
        s.connect(os.path.join(fleet.dir, "admin.sock"))
        info = send_and_read(s, b"show info\n").decode()
    return re.search(r"^Pid: (\d+)$", info, flags=re.M).group(1)


def report(good, phases, start):
    print("good client (%d keep-alive connections):" % len(good.threads))
    for name, lo, hi in phases:
        shown = "%s (%.1f-%.1f s)" % (name, lo - start, min(hi, time.monotonic()) - start)
        print(table_row(shown, good.figures(lo, hi)))


CASES = {"golden": golden_case, "builds": builds_case, "reload": reload_case}

if __name__ == "__main__":
    main(test)
