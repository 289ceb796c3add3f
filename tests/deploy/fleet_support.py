"""What the fleet tests share: scripts/fleet driven as a command, the front's view of its replicas
polled from its admin socket, the alerts that reached the fleet's receiver (`alerts_received`),
and the two clients that run through every fault.

The good client keeps CONNECTIONS keep-alive connections to the front, each asking a question
every PACE seconds and checking the answer byte for byte. The bad client sends, on fresh
connections, questions the bot closes without an answer (bodies that do not decode, a GET of "/"
with none) at BAD_RATE a second. Both are bounded in count and in time.
"""

import http.client
import json
import os
import shutil
import socket
import subprocess
import sys
import threading
import time

from deploy_support import QUESTIONS, check, skip

CONNECTIONS = 4
PACE = 0.005  # seconds between one answer and the next question, per connection
BAD_RATE = 50.0  # bad questions a second, in all
MAX_QUESTIONS = 100_000  # per connection

# Raw requests that the bot closes without an answer.
BAD = [
    b'POST / HTTP/1.1\r\nHost: f\r\nConnection: close\r\nContent-Length: 13\r\n\r\n'
    b'{"action":"in',
    b"GET / HTTP/1.1\r\nHost: f\r\nConnection: close\r\n\r\n",
    b'POST /play HTTP/1.1\r\nHost: f\r\nConnection: close\r\nContent-Length: 4\r\n\r\n\xff\xfe{[',
    b"HEAD / HTTP/1.1\r\nHost: f\r\nConnection: close\r\n\r\n",
]


def require_fleet(a):
    """Skips unless this machine can run a fleet of the release binary."""
    if a.instrumented == "ON":
        skip("the fleet's time limits are for the release binary; this build is instrumented")
    if os.geteuid() != 0:
        skip("a fleet needs root (network namespaces, bridges, nftables)")
    for tool in ("ip", "nft", "haproxy", "prometheus", "prometheus-alertmanager",
                 "prometheus-blackbox-exporter", "vde_switch", "wirefilter", "supervisord",
                 "keepalived", "curl", "nsenter"):
        if not shutil.which(tool, path=os.environ.get("PATH", "") + ":/usr/sbin:/sbin"):
            skip("%s is missing (scripts/setup --test installs it)" % tool)
    probe = subprocess.run(["ip", "netns", "add", "ttfprobe%d" % os.getpid()],
                           capture_output=True, text=True)
    if probe.returncode != 0:
        skip("network namespaces cannot be made here: " + probe.stderr.strip())
    subprocess.run(["ip", "netns", "del", "ttfprobe%d" % os.getpid()], capture_output=True)


class Fleet:
    """scripts/fleet with a folder of its own under `scratch`."""

    def __init__(self, a):
        self.script = os.path.join(a.source, "scripts", "fleet")
        self.dir = os.path.join(a.scratch, "fleet")
        self.bot = a.bot
        self.port = None

    def run(self, *args, timeout=60):
        p = subprocess.run([sys.executable, self.script, "--dir", self.dir, "--bot", self.bot]
                           + [str(x) for x in args], capture_output=True, text=True,
                           timeout=timeout)
        return p.returncode, p.stdout, p.stderr

    def __call__(self, *args):
        code, out, err = self.run(*args)
        check(code == 0, "scripts/fleet %s: exit %d: %s" % (" ".join(map(str, args)), code,
                                                           err.strip() or out))
        return out

    def up(self, n=3):
        # Should this test be killed before its `down`, a guard takes the fleet down: it waits
        # for the end of a pipe that only this process holds open.
        self.guard = subprocess.Popen(
            [sys.executable, "-c", "import subprocess, sys; sys.stdin.read(); "
             "subprocess.run(sys.argv[1:], capture_output=True, timeout=60)", sys.executable,
             self.script, "--dir", self.dir, "--bot", self.bot, "down"],
            stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            start_new_session=True)
        out = self("up", n)
        first = out.splitlines()[0]
        check(first.startswith("front http://127.0.0.1:"), "up printed first %r" % first)
        self.port = int(first.rsplit(":", 1)[1])
        return out

    def state(self):
        with open(os.path.join(self.dir, "state.json")) as f:
            return json.load(f)

    def namespaces(self):
        """The namespaces of this fleet that exist."""
        fleet_id = self.state()["id"] if os.path.exists(os.path.join(self.dir, "state.json")) \
            else None
        out = subprocess.run(["ip", "netns", "list"], capture_output=True, text=True).stdout
        names = [line.split()[0] for line in out.splitlines() if line.split()]
        return [n for n in names if fleet_id and n.startswith(fleet_id + "-")]

    def down(self):
        code, out, err = self.run("down")
        if getattr(self, "guard", None):
            self.guard.stdin.close()
            self.guard.wait(60)
        return code == 0, err


def alerts_received(fleet, name, within_s, since=None, status="firing", labels=None):
    """The alerts `name` (None: any) that reached the fleet's alert receiver (Alertmanager's
    webhook, alerts.jsonl in the fleet's folder) since `since` (a time.monotonic(); default:
    now), with `status` ("firing", "resolved" or None for either) and `labels` ({name: value})
    among their labels. Waits up to `within_s` seconds for the first. Returns [(seconds from `since` to its
    arrival, receiver, labels)] in the order they came, [] when none came in time; for the time
    it took an alert to reach someone, call it with `since` at the fault."""
    since = time.monotonic() if since is None else since
    deadline = time.monotonic() + within_s
    while True:
        found = []
        for path in (os.path.join(fleet.dir, "alerts.jsonl.1"),
                     os.path.join(fleet.dir, "alerts.jsonl")):
            try:
                with open(path) as f:
                    lines = f.readlines()
            except OSError:
                continue
            for line in lines:
                try:
                    alert = json.loads(line)
                except ValueError:
                    continue  # a line still being written
                got = alert.get("labels", {})
                if alert["received"] >= since and name in (None, got.get("alertname")) and \
                        status in (None, alert.get("status")) and \
                        all(got.get(k) == v for k, v in (labels or {}).items()):
                    found.append((alert["received"] - since, alert["receiver"], got))
        if found or time.monotonic() >= deadline:
            return sorted(found, key=lambda f: f[0])
        time.sleep(0.2)


def send_and_read(s, data):
    """Sends `data` on the socket `s` and returns all it gets back until the peer closes."""
    s.sendall(data)
    out = b""
    while chunk := s.recv(65536):
        out += chunk
    return out


def front_view(admin_socket):
    """{replica index: status} from the front's admin socket, leaving out the server slots in
    maintenance (those no replica fills); {} when it does not answer."""
    try:
        with socket.socket(socket.AF_UNIX) as s:
            s.settimeout(1)
            s.connect(admin_socket)
            out = send_and_read(s, b"show stat\n")
    except OSError:
        return {}
    lines = out.decode().splitlines()
    if not lines:
        return {}
    head = lines[0].lstrip("# ").split(",")
    view = {}
    for line in lines[1:]:
        row = dict(zip(head, line.split(",")))
        name = row.get("svname", "")
        if row.get("pxname") == "tictactoe_bot" and name[:1] == "r" and name[1:].isdigit() \
                and row["status"] != "MAINT":
            view[int(name[1:])] = row["status"]
    return view


class Monitor(threading.Thread):
    """Polls the front every 50 ms; `changes` is [(time, replica, status)], the first entry for
    each replica being its status at the start."""

    def __init__(self, admin_socket, seconds):
        super().__init__(daemon=True)
        self.admin_socket, self.seconds = admin_socket, seconds
        self.changes, self.stopping = [], threading.Event()

    def run(self):
        last = {}
        deadline = time.monotonic() + self.seconds
        while not self.stopping.is_set() and time.monotonic() < deadline:
            now = time.monotonic()
            for i, status in front_view(self.admin_socket).items():
                if last.get(i) != status:
                    self.changes.append((now, i, status))
                    last[i] = status
            self.stopping.wait(0.05)

    def stop(self):
        self.stopping.set()
        self.join(5)

    def first(self, replica, after, left_out):
        """When `replica` was first seen out of service (left_out) or back UP, after `after`."""
        for when, i, status in self.changes:
            if i == replica and when >= after and (
                    (left_out and not status.startswith("UP")) or
                    (not left_out and status == "UP")):
                return when
        return None

    def others_left_out(self, victims):
        return [(round(w, 2), i, s) for w, i, s in self.changes
                if i not in victims and not s.startswith("UP")]


class Client:
    """`count` threads running `target(index)` against the front on `port` for at most
    `seconds`, until stop()."""

    def __init__(self, port, seconds, target, count):
        self.port, self.seconds = port, seconds
        self.lock = threading.Lock()
        self.stopping = threading.Event()
        self.threads = [threading.Thread(target=target, args=(i,), daemon=True)
                        for i in range(count)]

    def start(self):
        self.started = time.monotonic()
        for t in self.threads:
            t.start()

    def stop(self):
        self.stopping.set()
        for t in self.threads:
            t.join(10)
        self.ran = time.monotonic() - self.started
        check(not any(t.is_alive() for t in self.threads),
              "a %s thread did not finish" % type(self).__name__)

    def figures(self, lo, hi):
        """figures() of this client's samples, for a client that keeps them."""
        return figures(self.samples, lo, hi)


class GoodClient(Client):
    """CONNECTIONS threads, each on a keep-alive connection (reopened after a failure)."""

    def __init__(self, port, seconds):
        self.samples = []  # (time sent, latency, ok)
        self.failures = []
        super().__init__(port, seconds, self.connection, CONNECTIONS)

    def connection(self, index):
        conn = None
        deadline = time.monotonic() + self.seconds
        samples, failures = [], []
        for n in range(MAX_QUESTIONS):
            if self.stopping.is_set() or time.monotonic() >= deadline:
                break
            body, answer = QUESTIONS[(n + index) % len(QUESTIONS)]
            sent = time.monotonic()
            try:
                if conn is None:
                    conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=5)
                conn.request("POST", "/", body=body, headers={"Content-Type": "application/json"})
                r = conn.getresponse()
                got = r.read()
                ok = r.status == 200 and got == answer
                if not ok:
                    failures.append((sent, "%d %r" % (r.status, got[:80])))
            except (OSError, http.client.HTTPException) as e:
                ok = False
                failures.append((sent, repr(e)))
            samples.append((sent, time.monotonic() - sent, ok))
            if not ok and conn:
                conn.close()
                conn = None
            time.sleep(PACE)
        if conn:
            conn.close()
        with self.lock:
            self.samples += samples
            self.failures += failures


class BadClient(Client):
    """SENDERS threads sending BAD requests in turn, BAD_RATE a second in all, each on a fresh
    connection; `outcomes` counts what came back: "closed", a status, or an error."""

    SENDERS = 2

    def __init__(self, port, seconds):
        self.outcomes = {}
        self.sent = 0
        self.answers = []  # (time sent, outcome)
        super().__init__(port, seconds, self.sender, self.SENDERS)

    def sender(self, index):
        of = self.SENDERS
        interval = of / BAD_RATE
        start = time.monotonic()
        for n in range(int(self.seconds * BAD_RATE / of) + 1):
            due = start + n * interval
            if self.stopping.wait(max(0, due - time.monotonic())):
                break
            sent = time.monotonic()
            outcome = self.ask(BAD[(n * of + index) % len(BAD)])
            with self.lock:
                self.sent += 1
                self.outcomes[outcome] = self.outcomes.get(outcome, 0) + 1
                self.answers.append((sent, outcome))

    def ask(self, raw):
        try:
            with socket.create_connection(("127.0.0.1", self.port), timeout=5) as s:
                out = send_and_read(s, raw)
        except ConnectionResetError:
            return "closed"
        except OSError as e:
            return "error %s" % e.__class__.__name__
        if not out:
            return "closed"
        return out.split(b"\r\n", 1)[0].decode(errors="replace")

    def unexpected(self, windows):
        """What came back other than a close or a 502, but for a 503 or 504 to a question sent
        in one of `windows` ([(from, to)]): while the front still sent questions to a replica
        that had failed, or while links were being moved (which loses the frames on their way),
        a question that no replica answers may end with a try that got no connection."""
        out = {}
        for sent, outcome in self.answers:
            if outcome in ("closed", "HTTP/1.1 502 Bad Gateway"):
                continue
            if outcome.split()[1:2] in (["503"], ["504"]) and any(
                    lo <= sent < hi for lo, hi in windows):
                continue
            out[outcome] = out.get(outcome, 0) + 1
        return out


def figures(samples, lo, hi):
    """(questions, failed, p50 ms, p99 ms, max ms) of the `samples` (time sent, latency, ok) of
    questions sent in [lo, hi)."""
    lat = sorted(s[1] for s in samples if lo <= s[0] < hi)
    failed = sum(1 for s in samples if lo <= s[0] < hi and not s[2])
    if not lat:
        return 0, failed, 0.0, 0.0, 0.0
    pick = lambda q: lat[min(len(lat) - 1, int(q * len(lat)))] * 1000
    return len(lat), failed, pick(0.50), pick(0.99), lat[-1] * 1000


def table_row(name, shown):
    n, failed, p50, p99, top = shown
    return "  %-26s %6d questions  %3d failed  p50 %7.2f ms  p99 %7.2f ms  max %7.1f ms" % (
        name, n, failed, p50, p99, top)


def head_and_body(s, buffer):
    """Reads one answer from socket `s` (whatever is already read in `buffer` first): (status,
    body, what is left in the buffer), or None when the connection closes before it is whole."""
    while b"\r\n\r\n" not in buffer:
        chunk = s.recv(65536)
        if not chunk:
            return None
        buffer += chunk
    head, _, rest = buffer.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    while len(rest) < length:
        chunk = s.recv(65536)
        if not chunk:
            return None
        rest += chunk
    return int(head.split()[1]), rest[:length], rest[length:], b"connection: close" in head.lower()


def post(body, close=False):
    return (b"POST / HTTP/1.1\r\nHost: fleet\r\nContent-Type: application/json\r\n%s"
            b"Content-Length: %d\r\n\r\n%s" % (b"Connection: close\r\n" if close else b"",
                                              len(body), body))


class FreshClient(Client):
    """One thread asking a question on a connection of its own every PACE seconds (from
    `source`, an address of the loopback range)."""

    def __init__(self, port, seconds, source="127.0.0.1"):
        self.samples, self.failures, self.source = [], [], source
        super().__init__(port, seconds, self.connection, 1)

    def connection(self, index):
        deadline = time.monotonic() + self.seconds
        for n in range(MAX_QUESTIONS):
            if self.stopping.is_set() or time.monotonic() >= deadline:
                break
            body, answer = QUESTIONS[n % len(QUESTIONS)]
            sent = time.monotonic()
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=5,
                                              source_address=(self.source, 0)) as s:
                    s.sendall(post(body, close=True))
                    got = head_and_body(s, b"")
                ok = got is not None and got[:2] == (200, answer)
                if not ok:
                    self.failures.append((sent, repr(got and got[:2])))
            except OSError as e:
                ok = False
                self.failures.append((sent, repr(e)))
            self.samples.append((sent, time.monotonic() - sent, ok))
            time.sleep(PACE)


class PipelinedClient(Client):
    """One thread sending BATCH questions at once on a keep-alive connection and reading the
    answers in order. A connection that the front closes after an answer (`Connection: close`,
    as a reloading front does) has its unanswered questions sent again on a new one, as a client
    of a pipeline must; `resent` counts them. A wrong answer, or a close before any answer of a
    batch, is a failure."""

    BATCH = 8

    def __init__(self, port, seconds):
        self.samples, self.failures, self.resent = [], [], 0
        super().__init__(port, seconds, self.connection, 1)

    def connection(self, index):
        deadline = time.monotonic() + self.seconds
        s = None
        for n in range(MAX_QUESTIONS // self.BATCH):
            if self.stopping.is_set() or time.monotonic() >= deadline:
                break
            batch = [QUESTIONS[(n + k) % len(QUESTIONS)] for k in range(self.BATCH)]
            sent = time.monotonic()
            tries = 0
            while batch and tries < 3:
                tries += 1
                try:
                    if s is None:
                        s = socket.create_connection(("127.0.0.1", self.port), timeout=5)
                    s.sendall(b"".join(post(body) for body, _ in batch))
                    buffer, answered, closing = b"", 0, False
                    while answered < len(batch) and not closing:
                        got = head_and_body(s, buffer)
                        if got is None:
                            break
                        status, body, buffer, closing = got
                        if (status, body) != (200, batch[answered][1]):
                            self.failures.append((sent, "%d %r" % (status, body[:80])))
                        answered += 1
                except OSError as e:
                    answered, closing = 0, True
                    self.failures.append((sent, repr(e)))
                if answered == 0 and not closing:
                    self.failures.append((sent, "closed before any answer"))
                if answered < len(batch) or closing:
                    s.close()
                    s = None
                self.resent += len(batch) - answered if answered < len(batch) else 0
                batch = batch[answered:]
            self.samples.append((sent, time.monotonic() - sent, not batch))
            time.sleep(PACE)
        if s:
            s.close()
