"""What the deployment tests share: arguments, skipping, scratch folders, and the bot as a child
process spoken to over loopback HTTP.

Every process a test starts is ended by its PID before the test returns; every wait is bounded.
"""

import argparse
import http.client
import os
import shutil
import signal
import socket
import subprocess
import sys
import time

SKIP = 77  # the tests' SKIP_RETURN_CODE
NAME_ANSWER = b'{"name":"QuenlorBruskoTictactoe"}'

# Questions and their answers, as the black-box tests have them.
QUESTIONS = [
    (b'{"action":"init"}', NAME_ANSWER),
    (b'{"action":"play-turn","you":"X","board":{"0-0":"X","0-1":"X","1-0":"O","1-1":"O"}}',
     b'{"play":"0-2","Comment":"score 95"}'),
    (b'{"action":"play-turn","you":"X","board":{"0-0":"O","0-1":"O","1-1":"X"}}',
     b'{"play":"0-2","Comment":"score 0"}'),
    (b'{"action":"play-turn","you":"X","board":{"0-0":"X","2-2":"X","1-1":"O"}}',
     b'{"play":"0-2","Comment":"score 94"}'),
]


def arguments(*extra):
    """The common flags (--source, --build, --cmake, --bot, --scratch) and `extra` ones, parsed."""
    p = argparse.ArgumentParser()
    p.add_argument("--source", required=True, help="the repository")
    p.add_argument("--build", required=True, help="the CMake build tree")
    p.add_argument("--cmake", default="cmake", help="the cmake that configured it")
    p.add_argument("--bot", required=True, help="the built tictactoe-bot")
    p.add_argument("--scratch", required=True, help="a folder of this test's own, emptied first")
    for flag in extra:
        p.add_argument(flag)
    a = p.parse_args()
    fresh(a.scratch)
    return a


def skip(why):
    print("SKIPPED: " + why, flush=True)
    sys.exit(SKIP)


def check(condition, what):
    """Fails the test with `what` unless `condition` holds."""
    if not condition:
        raise AssertionError(what)


def fresh(path):
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(path)
    return path


def run(args, timeout=30, **kw):
    """Runs a command to its end; returns (exit code, stdout, stderr) as text."""
    p = subprocess.run(args, capture_output=True, text=True, timeout=timeout, **kw)
    return p.returncode, p.stdout, p.stderr


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def can_connect(port, host="127.0.0.1"):
    try:
        with socket.create_connection((host, port), timeout=0.5):
            return True
    except OSError:
        return False


def wait_for_port(port, proc, seconds=5):
    """True once `port` accepts a connection; False when `proc` ends or time runs out first."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            return False
        if can_connect(port):
            return True
        time.sleep(0.01)
    return False


def stop(proc, seconds=5):
    """Ends a child by its PID: SIGTERM, then SIGKILL when it outlives `seconds`."""
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(seconds)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait(seconds)


def start_listening(launch, port=None, tries=5):
    """Runs `launch(port)`, which starts a process listening on 127.0.0.1:port, until one
    listens: on `port`, or on a free port, trying again when another process took it first.
    Returns (port, process), or None when none came up (the last one is stopped)."""
    for _ in range(1 if port else tries):
        chosen = port or free_port()
        proc = launch(chosen)
        if wait_for_port(chosen, proc):
            return chosen, proc
        stop(proc)
    return None


class Bot:
    """The bot listening on 127.0.0.1:port, in working directory `cwd`, with stderr in `log`,
    started through the command `wrapper` when one is given."""

    def __init__(self, binary, cwd, log, port=None, env=None, wrapper=()):
        self.binary, self.cwd, self.log, self.env = binary, cwd, log, env
        self.wrapper = list(wrapper)
        self.proc = None
        self.start(port)

    def start(self, port=None):
        """Starts it on `port`, or on a free port (trying again if another process took it)."""
        started = start_listening(self._launch, port)
        if not started:
            raise AssertionError("the bot did not start: " + self.log_text())
        self.port, self.proc = started

    def _launch(self, port):
        with open(self.log, "ab") as err:
            return subprocess.Popen(
                self.wrapper + [self.binary, "-listen-addr", "127.0.0.1:%d" % port],
                cwd=self.cwd, env=self.env, stdin=subprocess.DEVNULL,
                stdout=subprocess.DEVNULL, stderr=err)

    def log_text(self):
        with open(self.log, errors="replace") as f:
            return f.read()

    def kill(self):
        self.proc.kill()
        self.proc.wait(5)

    def stop(self):
        if self.proc:
            stop(self.proc)


def request(port, method, path, body=None, timeout=5):
    """One request on a connection of its own; returns (status, body bytes)."""
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        headers = {"Content-Type": "application/json"} if body is not None else {}
        c.request(method, path, body=body, headers=headers)
        r = c.getresponse()
        return r.status, r.read()
    finally:
        c.close()


def check_serves(port, page):
    """The bot on `port` answers its name to "init" and hands out `page` (bytes) at /arena."""
    status, body = request(port, "POST", "/", b'{"action":"init"}')
    check((status, body) == (200, NAME_ANSWER), "init answered %d %r" % (status, body[:200]))
    status, body = request(port, "GET", "/arena")
    check(status == 200 and body == page,
          "/arena answered %d with %d bytes, not the page's %d" % (status, len(body), len(page)))


def main(test):
    """Runs `test()`; an AssertionError fails it with its message instead of a trace."""
    try:
        test()
    except AssertionError as e:
        print("FAILED: %s" % e, flush=True)
        sys.exit(1)
    except KeyError as e:
        print("FAILED: no %s" % e, flush=True)
        sys.exit(1)
    print("passed", flush=True)
