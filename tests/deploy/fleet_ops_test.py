"""What an operator does to a running fleet of three (--case), with good clients throughout that
must lose no question:

  limits   one source hoards HOARD connections: the front keeps at most PER_SOURCE of them and
           closes the rest at once; HOARDERS sources hoarding at once keep PER_SOURCE each and
           make no one else wait; another source's keep-alive and fresh connections are served
           throughout; one game host asking one question per connection at HOST_RATE a second
           passes; a source opening connections as fast as it can gets about RATE a second
           through, every second (its refused attempts do not lock it out)
  reload   RELOADS reloads under keep-alive, fresh-connection and pipelined clients, then three
           more with a replica drained, that stays drained; not one question lost or answered
           other than 200 (a pipelined batch cut by `Connection: close` is sent again, as RFC
           9112 says); a bad configuration is refused while the front serves on; a dead front
           is seen by `status` and started again by `up`
  slow     one replica's link delayed by SLOW_MS each way: it is left out, the good client's p99
           stays under P99_BOUND, Prometheus fires its alert, `metrics` shows it
  retries  BAD_QUESTIONS undecodable questions: how many replica connections they cost
  scale    3 replicas to 6 and back to 3 under the clients
  operations  all of it in one run of --seconds (reloads, scale 3 -> 6 -> 3, a hoarder from
           another address, one replica slow, metrics) under every client: no good answer lost
"""

import os
import re
import socket
import time
import json
import threading
import urllib.request

from deploy_support import QUESTIONS, arguments, check, main
from fleet_support import BAD, FreshClient, Fleet, GoodClient, PipelinedClient, figures, \
    front_view, head_and_body, post, require_fleet, send_and_read, table_row

HOARD, PER_SOURCE, RATE = 2000, 250, 1000  # the front's per-source limits (a second for RATE)
HOARDERS = 20  # addresses hoarding at once
WAIT_BOUND = 1.0  # seconds: no one else's question waits longer while they hoard (with 500 a
# source, 20 filled the frontend and a new connection waited up to 5 s)
# One game host, one question per connection: 3,500 questions, more than the 3,000 in 10 s a
# source was once allowed.
HOST_RATE, HOST_SECONDS = 500, 7
HAMMER_SECONDS = 3
RELOADS = 20
SLOW_MS, P99_BOUND = 100, 0.020
BAD_QUESTIONS = 100
# The front's `retries 4`: a question is tried on at most TRIES replica connections, what two
# replicas dead at once can cost (deploy/haproxy/tictactoe-bot.cfg, deploy_fleet_kill2).
TRIES = 5
LIMIT = 60.0  # no client runs longer, whatever happens
# The operations run: 40 s in the suite; `--seconds 300` for the five minutes of the opt-in check
# (docs/fleet.md). A reload each tenth of it.
OPERATIONS_SECONDS, RELOAD_EVERY = 40.0, 0.1


def test():
    a = arguments("--case", "--instrumented", "--seconds")
    global OPERATIONS_SECONDS
    OPERATIONS_SECONDS = float(a.seconds or OPERATIONS_SECONDS)
    require_fleet(a)
    fleet = Fleet(a)
    clients = []
    try:
        fleet.up(3)
        CASES[a.case](fleet, clients)
    finally:
        for c in clients:
            c.stop()
        downed, err = fleet.down()
    check(downed, "scripts/fleet down: " + err)


def start(clients, *made):
    for c in made:
        c.start()
        clients.append(c)
    return made


def finish(clients):
    """Stops the clients and checks that none failed a question."""
    for c in clients:
        c.stop()
    for c in clients:
        print(table_row("%s (%.1f s)" % (type(c).__name__, c.ran),
                        figures(c.samples, 0, float("inf"))))
    for c in clients:
        check(not c.failures, "%s failed %d questions, the first: %s"
              % (type(c).__name__, len(c.failures), c.failures[:3]))
        check(len(c.samples) >= 100, "%s asked only %d" % (type(c).__name__, len(c.samples)))


def limits(fleet, clients):
    good, fresh = start(clients, GoodClient(fleet.port, LIMIT), FreshClient(fleet.port, LIMIT))
    time.sleep(1)
    answered, refused, took, hoard = hoard_from(fleet, ["127.0.0.2"], HOARD)
    try:
        print("hoarder: %d connections in %.2f s, %d kept and answered, %d closed at once"
              % (HOARD, took, answered, refused))
        time.sleep(2)  # the hoarder holds its connections while the good clients go on
    finally:
        for s in hoard:
            s.close()
    check(answered == PER_SOURCE, "the front kept %d of the hoarder's connections, not %d"
          % (answered, PER_SOURCE))

    # Twenty addresses hoarding: each keeps PER_SOURCE, and what they hold together stays under
    # the frontend's limit, so that nobody else waits for a free connection.
    sources = ["127.0.0.%d" % (10 + n) for n in range(HOARDERS)]
    began = time.monotonic()
    answered, refused, took, hoard = hoard_from(fleet, sources, PER_SOURCE + 50)
    try:
        print("%d hoarders: %d connections in %.2f s, %d kept and answered, %d closed at once"
              % (HOARDERS, (PER_SOURCE + 50) * HOARDERS, took, answered, refused))
        time.sleep(2)
        held = time.monotonic()
    finally:
        for s in hoard:
            s.close()
    check(answered == PER_SOURCE * HOARDERS, "%d hoarders kept %d connections, not %d"
          % (HOARDERS, answered, PER_SOURCE * HOARDERS))
    hoarded = (began, held)

    # One game host asking one question per connection at HOST_RATE a second passes.
    host = PacedHost(fleet.port, "127.0.0.3", HOST_RATE, HOST_SECONDS)
    host.run()
    print("a host at %d a second for %d s: %d questions, %d failed, p99 %.2f ms"
          % (HOST_RATE, HOST_SECONDS, len(host.samples), len(host.failures),
             figures(host.samples, 0, float("inf"))[3]))
    check(not host.failures and len(host.samples) >= 0.9 * HOST_RATE * HOST_SECONDS,
          "a host at %d a second: %d questions, failures %s"
          % (HOST_RATE, len(host.samples), host.failures[:3]))

    # A source opening connections as fast as it can is held to RATE a second, and its refused
    # attempts do not count: it gets about RATE a second through every second, not RATE once.
    per_second = [0] * HAMMER_SECONDS
    attempts = 0
    began = time.monotonic()
    while time.monotonic() < began + HAMMER_SECONDS:
        second = int(time.monotonic() - began)
        attempts += 1
        try:
            with socket.create_connection(("127.0.0.1", fleet.port), timeout=5,
                                          source_address=("127.0.0.4", 0)) as s:
                s.sendall(post(QUESTIONS[0][0], close=True))
                got = head_and_body(s, b"")
        except OSError:
            got = None
        if got and got[0] == 200 and second < HAMMER_SECONDS:
            per_second[second] += 1
    print("a source opening connections as fast as it can: %d attempts in %d s, answered each "
          "second: %s" % (attempts, HAMMER_SECONDS, per_second))
    check(attempts > 2 * RATE * HAMMER_SECONDS, "only %d attempts: the source was not over "
          "the limit" % attempts)
    for n in per_second:
        check(0.7 * RATE <= n <= 1.3 * RATE, "a source over the limit had %s answered in its "
              "seconds, not about %d each" % (per_second, RATE))
    finish(clients)
    for c in (good, fresh):  # their samples are whole once they stopped
        n, failed, p50, p99, top = figures(c.samples, *hoarded)
        print(table_row("%s while %d hoard" % (type(c).__name__, HOARDERS),
                        (n, failed, p50, p99, top)))
        check(n > 0 and top < WAIT_BOUND * 1000, "%s waited up to %.0f ms while %d addresses "
              "hoarded" % (type(c).__name__, top, HOARDERS))


def hoard_from(fleet, sources, each):
    """Opens `each` keep-alive connections from every address of `sources`, asking a question
    on each; (answered and kept, closed at once, seconds, the kept sockets)."""
    hoard, answered, refused = [], 0, 0
    started = time.monotonic()
    for n in range(each):
        for source in sources:
            s = socket.socket()
            try:
                s.settimeout(5)
                s.bind((source, 0))
                s.connect(("127.0.0.1", fleet.port))
                s.sendall(post(QUESTIONS[0][0]))
                got = head_and_body(s, b"")
            except OSError:
                got = None
            if got and got[:2] == (200, QUESTIONS[0][1]):
                answered += 1
                hoard.append(s)
            else:
                refused += 1
                s.close()
    return answered, refused, time.monotonic() - started, hoard


class PacedHost:
    """A game host asking one question per connection, `rate` a second from `source`, on
    THREADS threads, for `seconds`."""

    THREADS = 4

    def __init__(self, port, source, rate, seconds):
        self.port, self.source, self.rate, self.seconds = port, source, rate, seconds
        self.samples, self.failures = [], []
        self.lock = threading.Lock()

    def run(self):
        threads = [threading.Thread(target=self.asker, args=(i,)) for i in range(self.THREADS)]
        self.began = time.monotonic()
        for t in threads:
            t.start()
        for t in threads:
            t.join(self.seconds + 30)

    def asker(self, index):
        interval = self.THREADS / self.rate
        for n in range(int(self.seconds * self.rate / self.THREADS)):
            due = self.began + index * interval / self.THREADS + n * interval
            time.sleep(max(0, due - time.monotonic()))
            body, answer = QUESTIONS[n % len(QUESTIONS)]
            sent = time.monotonic()
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=5,
                                              source_address=(self.source, 0)) as s:
                    s.sendall(post(body, close=True))
                    got = head_and_body(s, b"")
                ok = got is not None and got[:2] == (200, answer)
                what = repr(got and got[:2])
            except OSError as e:
                ok, what = False, repr(e)
            with self.lock:
                self.samples.append((sent, time.monotonic() - sent, ok))
                if not ok:
                    self.failures.append((sent, what))


def reload(fleet, clients):
    admin = os.path.join(fleet.dir, "admin.sock")
    good, fresh, piped = start(clients, GoodClient(fleet.port, LIMIT),
                               FreshClient(fleet.port, LIMIT), PipelinedClient(fleet.port, LIMIT))
    time.sleep(1)
    workers, took = set(), []
    for n in range(RELOADS):
        began = time.monotonic()
        out = fleet("reload")
        took.append(time.monotonic() - began)
        workers.add(int(out.split()[-1]))
        time.sleep(0.2)
    print("%d reloads, %.2f to %.2f s each, %d workers" % (RELOADS, min(took), max(took),
                                                          len(workers)))
    check(len(workers) == RELOADS, "%d reloads made %d new workers" % (RELOADS, len(workers)))

    # A replica the operator drained stays drained through reloads, under the clients: the old
    # workers must still give the questions left on their kept connections to the other two.
    set_server(admin, 3, "drain")
    for n in range(3):
        fleet("reload")
        time.sleep(0.2)
    check(front_view(admin).get(3) == "DRAIN",
          "after a reload the drained replica is %s" % front_view(admin).get(3))
    set_server(admin, 3, "ready")

    finish(clients)
    print("pipelined: %d questions sent again after a `Connection: close`" % piped.resent)

    bad = os.path.join(fleet.dir, "bad.cfg")
    with open(os.path.join(a_source(fleet), "deploy", "haproxy", "tictactoe-bot.cfg")) as f:
        text = f.read()
    with open(bad, "w") as f:
        f.write(text.replace("balance leastconn", "balance leastconn\n    no-such-keyword"))
    code, out, err = fleet.run("--config", bad, "reload")
    check(code != 0 and "no-such-keyword" in err, "a bad configuration: exit %d, %r" % (code, err))
    check(wait_serving(fleet.port), "the front stopped serving after a refused reload")

    # A dead front: `status` says so, `up` starts it again on the same port, with the replica
    # drained before it died (and saved by a reload) still drained.
    set_server(admin, 2, "drain")
    fleet("reload")
    front = fleet.state()["front"]["pid"]
    os.kill(front, 15)
    deadline = time.monotonic() + 10
    while os.path.exists("/proc/%d" % front) and zombie(front) is False and \
            time.monotonic() < deadline:
        time.sleep(0.05)
    out = fleet("status")
    check("dead" in out.splitlines()[0], "status with a dead front: %r" % out)
    code, _, err = fleet.run("kill", "1")
    check(code == 0, "kill with a dead front: %r" % err)
    out = fleet("up")
    check("front" in out.splitlines()[-1] and "replica 1" in out.splitlines()[-1],
          "up on a fleet whose front and replica 1 died: %r" % out)
    check(front_view(admin).get(2) == "DRAIN",
          "after `up` the drained replica is %s" % front_view(admin).get(2))
    set_server(admin, 2, "ready")
    for body, answer in QUESTIONS:
        with socket.create_connection(("127.0.0.1", fleet.port), timeout=5) as s:
            got = head_and_body(s, b"") if s.sendall(post(body, close=True)) is None else None
        check(got and got[:2] == (200, answer), "after `up`, %r got %r" % (body, got))


def wait_serving(port):
    with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
        s.sendall(post(QUESTIONS[0][0], close=True))
        got = head_and_body(s, b"")
    return got is not None and got[:2] == (200, QUESTIONS[0][1])


def zombie(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except OSError:
        return True


def a_source(fleet):
    return os.path.dirname(os.path.dirname(fleet.script))


def set_server(admin_socket, i, state):
    with socket.socket(socket.AF_UNIX) as s:
        s.settimeout(2)
        s.connect(admin_socket)
        out = send_and_read(s, b"set server tictactoe_bot/r%d state %s\n" % (i, state.encode()))
    check(not out.strip(), "set server r%d state %s: %r" % (i, state, out))


def prometheus(fleet, path):
    url = "http://127.0.0.1:%d/api/v1/%s" % (fleet.state()["prometheus_port"], path)
    with urllib.request.urlopen(url, timeout=5) as r:
        return json.load(r)["data"]


def slow(fleet, clients):
    admin = os.path.join(fleet.dir, "admin.sock")
    (good,) = start(clients, GoodClient(fleet.port, LIMIT))
    time.sleep(2)
    delayed = time.monotonic()
    fleet("delay", "%d+0" % SLOW_MS, 2)
    wired = time.monotonic()
    deadline = wired + 5
    while front_view(admin).get(2) == "UP" and time.monotonic() < deadline:
        time.sleep(0.05)
    left = time.monotonic()
    print("`delay %d 2` took %.2f s; replica 2 left out %.2f s after it"
          % (SLOW_MS, wired - delayed, left - wired))
    check(front_view(admin).get(2) not in (None, "UP"), "replica 2 was not left out")
    firing, deadline = [], time.monotonic() + 30
    while time.monotonic() < deadline:
        alerts = prometheus(fleet, "alerts")["alerts"]
        firing = sorted(x["labels"]["alertname"] for x in alerts if x["state"] == "firing"
                        and x["labels"].get("server") == "r2")
        if "TictactoeReplicaSlow" in firing and time.monotonic() > left + 5:
            break
        time.sleep(1)
    steady = time.monotonic()
    metrics = fleet("metrics")
    print(metrics)
    fleet("delay", "0", 2)
    undelayed = time.monotonic()
    time.sleep(2)
    finish(clients)
    print(table_row("before", figures(good.samples, 0, delayed)))
    print(table_row("until left out", figures(good.samples, delayed, left)))
    print(table_row("left out", figures(good.samples, left + 0.5, steady)))
    print(table_row("after delay 0", figures(good.samples, undelayed, float("inf"))))
    print("alerts firing for r2: %s" % firing)
    check("TictactoeReplicaSlow" in firing, "no TictactoeReplicaSlow alert for r2: %s" % firing)
    p99 = figures(good.samples, left + 0.5, steady)[3]
    check(p99 < P99_BOUND * 1000, "the p99 with replica 2 slow was %.1f ms" % p99)
    check(re.search(r"^replica 2 .*check ms (\d+)", metrics, flags=re.M), "metrics: %r" % metrics)


def retries(fleet, clients):
    admin = os.path.join(fleet.dir, "admin.sock")
    before = server_counters(admin)
    outcomes = {}
    for n in range(BAD_QUESTIONS):
        with socket.create_connection(("127.0.0.1", fleet.port), timeout=5) as s:
            try:
                out = send_and_read(s, BAD[0])
            except ConnectionResetError:
                out = b""
        status = out.split(b" ", 2)[1].decode() if out else "closed"
        outcomes[status] = outcomes.get(status, 0) + 1
    after = server_counters(admin)
    cost = {k: sum(after[i][k] - before[i][k] for i in after) for k in ("stot", "wretr", "wredis")}
    print("%d undecodable questions: %s; the replicas got %d connections, %d retries, "
          "%d redispatches" % (BAD_QUESTIONS, outcomes, cost["stot"], cost["wretr"],
                               cost["wredis"]))
    check(cost["stot"] <= TRIES * BAD_QUESTIONS, "%d undecodable questions cost %d replica "
          "connections" % (BAD_QUESTIONS, cost["stot"]))
    check(set(outcomes) <= {"502", "closed"}, "undecodable questions got %s" % outcomes)


def server_counters(admin_socket):
    with socket.socket(socket.AF_UNIX) as s:
        s.settimeout(2)
        s.connect(admin_socket)
        lines = send_and_read(s, b"show stat\n").decode().splitlines()
    head = lines[0].lstrip("# ").split(",")
    out = {}
    for line in lines[1:]:
        row = dict(zip(head, line.split(",")))
        if row.get("pxname") == "tictactoe_bot" and re.fullmatch(r"r\d+", row.get("svname", "")):
            out[row["svname"]] = {k: int(row[k] or 0) for k in ("stot", "wretr", "wredis")}
    return out


def operations(fleet, clients, seconds):
    """The whole of an operator's run at once, under keep-alive, connection-per-question and
    pipelined clients that must lose no good answer: a reload every RELOAD_EVERY of the run,
    scale 3 -> 6 -> 3, a hoarder of HOARD connections from another address, replica 2 slow
    (SLOW_MS each way) for a fifth of the run, and `metrics` at the end."""
    good, fresh, piped = start(clients, GoodClient(fleet.port, seconds + 30),
                               FreshClient(fleet.port, seconds + 30),
                               PipelinedClient(fleet.port, seconds + 30))
    began = time.monotonic()
    steps = [(0.10, "scale", lambda: fleet("scale", 6)),
             (0.25, "scale", lambda: fleet("scale", 3)),
             (0.40, "hoarder", lambda: hoarder.update(hoard=hoard_from(fleet, ["127.0.0.2"],
                                                                         HOARD))),
             (0.55, "slow", lambda: fleet("delay", "%d+0" % SLOW_MS, 2)),
             (0.60, "hoarder gone", lambda: [s.close() for s in hoarder["hoard"][3]]),
             (0.75, "slow gone", lambda: fleet("delay", "0", 2))]
    steps += [(k * RELOAD_EVERY, "reload", lambda: fleet("reload"))
              for k in range(1, int(1 / RELOAD_EVERY))]
    steps.sort(key=lambda step: step[0])
    hoarder, done = {}, []
    try:
        for at_fraction, name, do in steps:
            time.sleep(max(0, began + at_fraction * seconds - time.monotonic()))
            t = time.monotonic()
            do()
            done.append("%.1f s %s (%.2f s)" % (t - began, name, time.monotonic() - t))
    finally:
        for s in hoarder.get("hoard", (0, 0, 0, []))[3]:
            s.close()
    time.sleep(max(0, began + seconds - time.monotonic()))
    metrics = fleet("metrics")
    print("steps: %s" % ", ".join(done))
    print("hoarder: %d kept, %d closed at once" % hoarder["hoard"][:2])
    print(metrics)
    finish(clients)
    check(hoarder["hoard"][0] == PER_SOURCE, "the hoarder kept %d connections, not %d"
          % (hoarder["hoard"][0], PER_SOURCE))
    check(re.search(r"^replica 1 ", metrics, flags=re.M), "metrics: %r" % metrics)


def scale(fleet, clients):
    admin = os.path.join(fleet.dir, "admin.sock")
    start(clients, GoodClient(fleet.port, LIMIT), FreshClient(fleet.port, LIMIT),
          PipelinedClient(fleet.port, LIMIT))
    time.sleep(1)
    for n in (6, 3):
        began = time.monotonic()
        fleet("scale", n)
        print("scale %d took %.2f s; the front sees %s" % (n, time.monotonic() - began,
                                                           front_view(admin)))
        check(front_view(admin) == {i: "UP" for i in range(1, n + 1)},
              "after scale %d the front sees %s" % (n, front_view(admin)))
        check(len(fleet.state()["replicas"]) == n, "scale %d left %d replicas"
              % (n, len(fleet.state()["replicas"])))
        time.sleep(1)
    hosts = [ns for ns in fleet.namespaces() if re.search(r"-r\d+$", ns)]
    check(len(hosts) == 3, "after scale 3 the hosts are %s" % hosts)
    finish(clients)


CASES = {"limits": limits, "reload": reload, "slow": slow, "retries": retries, "scale": scale,
         "operations": lambda fleet, clients: operations(fleet, clients, OPERATIONS_SECONDS)}

if __name__ == "__main__":
    main(test)
