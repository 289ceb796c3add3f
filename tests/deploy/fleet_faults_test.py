"""One fault (--fault) on a fleet of three replicas made by scripts/fleet, with the good and the
bad client of fleet_support running throughout:

  kill     replica 2 is killed (SIGKILL), then restarted
  freeze   replica 2 is stopped (SIGSTOP: it accepts and never answers), then continued
  cut      every packet to and from host 2 is dropped at the switch, then let through again
  delay    every replica's link is delayed 20 ms each way with 5 ms of jitter, then not
  upgrade  every replica is replaced by a new copy of the build, one at a time
  kill2    replicas 2 and 3 are killed at the same instant, then restarted
  kill2_reloads  the same while the front is reloaded RELOADS times, 0.2 s apart
  master   the front's master is killed (SIGKILL): its supervisor starts it again
  worker   the front's worker is killed (SIGKILL): the master exits, and is started again
  takeover a second front and keepalived on both (`pair`); the first front's host dies (its
           link cut, its processes killed) under clients of the shared address, which the
           second front takes over

The good client must see no failed or wrong answer; the front must leave a failed replica out
within LEAVE_OUT seconds and take it back within TAKE_BACK seconds of its recovery, and leave
every other replica in; the bad client must get closed connections or 502s and nothing else.
Each phase's questions, failures and latencies are printed, with what the front did and when.
"""

import ctypes
import os
import signal
import socket
import subprocess
import threading
import time

from deploy_support import QUESTIONS, arguments, check, main
from fleet_support import BAD_RATE, PACE, BadClient, Fleet, FreshClient, GoodClient, Monitor, \
    PipelinedClient, alerts_received, figures, head_and_body, post, require_fleet, send_and_read, \
    table_row

VICTIM = 2
BASELINE = 2.0  # seconds of both clients before the fault
FAULT_SECONDS = 2.5  # how long a kill, freeze, cut lasts; a delay lasts DELAY_SECONDS
DELAY_SECONDS, DELAY_MS, JITTER_MS = 3.0, 20, 5
AFTER = 2.5  # seconds after the recovery
LEAVE_OUT = TAKE_BACK = 2.0
# A question sent just before the front left a failed replica out may still be on its way there.
GRACE = 0.6
LIMIT = 30.0  # no client runs longer, whatever happens
VICTIMS = (2, 3)  # two of three at once: one replica is left to answer everything
RELOADS = 20
SERVING_AGAIN = 1.0  # seconds from a kill of the front to a question answered
ALERT_WITHIN = 20  # seconds: a rule's `for: 10s`, Prometheus's scrapes and Alertmanager's wait
# What a client may lose to a killed front: each connection open at the kill, its question in
# flight or its next one on the kept connection (a pipelined batch is sent again in full).
FRONT_LOSSES = {"GoodClient": 4, "FreshClient": 1, "PipelinedClient": 1}


def test():
    a = arguments("--fault", "--instrumented")
    require_fleet(a)
    fleet = Fleet(a)
    good = bad = monitor = None
    others = []
    try:
        fleet.up(3)
        if a.fault == "takeover":
            return takeover(fleet)
        monitor = Monitor(os.path.join(fleet.dir, "admin.sock"), LIMIT)
        monitor.start()
        time.sleep(0.2)
        good, bad = GoodClient(fleet.port, LIMIT), BadClient(fleet.port, LIMIT)
        start = time.monotonic()
        good.start()
        bad.start()
        if a.fault.startswith("kill2") or a.fault in ("master", "worker"):
            # A fresh connection per question and a pipeline meet a failure at other moments
            # than a kept connection does: between accept and connect, and mid-batch.
            others = [FreshClient(fleet.port, LIMIT), PipelinedClient(fleet.port, LIMIT)]
            for c in others:
                c.start()
        phases, windows = FAULTS[a.fault](fleet, monitor, start, good)
        good.stop()
        bad.stop()
        for c in others:
            c.stop()
        monitor.stop()
        report(good, bad, monitor, phases, start)
        for c in others:
            print(table_row("%s (%.1f s)" % (type(c).__name__, c.ran),
                            figures(c.samples, start, float("inf"))))
        front = a.fault in ("master", "worker")
        check_clients(good, bad, windows, FRONT_LOSSES["GoodClient"] if front else 0)
        for c in others:
            allowed = FRONT_LOSSES[type(c).__name__] if front else 0
            check(len(c.failures) <= allowed, "%s failed %d questions, the first: %s"
                  % (type(c).__name__, len(c.failures), c.failures[:3]))
    finally:
        for part in [good, bad, monitor] + others:
            if part:
                part.stop()
        namespaces = fleet.namespaces() if os.path.exists(fleet.dir) else []
        downed, err = fleet.down()
    check(downed, "scripts/fleet down: " + err)
    left = [n for n in namespaces if n in fleet_namespaces()]
    check(not left, "down left the namespaces %s" % left)


def fleet_namespaces():
    out = subprocess.run(["ip", "netns", "list"], capture_output=True, text=True).stdout
    return [line.split()[0] for line in out.splitlines() if line.split()]


def at(start, seconds):
    time.sleep(max(0, start + seconds - time.monotonic()))
    return time.monotonic()


def process_fault(do, undo):
    """A fault of replica VICTIM that the front must see: it is left out, then taken back."""

    def run(fleet, monitor, start, good):
        faulted = at(start, BASELINE)
        fleet(do, VICTIM)
        recovered = at(start, BASELINE + FAULT_SECONDS)
        fleet(undo, VICTIM)
        recovered_done = time.monotonic()  # `restart` returns once the replica listens
        end = at(start, BASELINE + FAULT_SECONDS + AFTER)
        left = monitor.first(VICTIM, faulted, left_out=True)
        back = monitor.first(VICTIM, recovered, left_out=False)
        print("front: replica %d left out %s after `%s`, taken back %s after `%s` returned"
              % (VICTIM, since(left, faulted), do, since(back, recovered_done), undo))
        print("front's changes: %s" % changes(monitor, start))
        check(left is not None and left - faulted <= LEAVE_OUT and left < recovered,
              "the front did not leave replica %d out within %.1f s of `%s`"
              % (VICTIM, LEAVE_OUT, do))
        check(back is not None and back - recovered_done <= TAKE_BACK,
              "the front did not take replica %d back within %.1f s of `%s`"
              % (VICTIM, TAKE_BACK, undo))
        check(not monitor.others_left_out([VICTIM]),
              "the front left out other replicas: %s" % monitor.others_left_out([VICTIM]))
        phases = [("before", start, faulted), ("%s %d" % (do, VICTIM), faulted, recovered),
                  ("after %s" % undo, recovered, end)]
        return phases, [(faulted, left + GRACE)]

    return run


def delay(fleet, monitor, start, good):
    delayed = at(start, BASELINE)
    fleet("delay", "%d+%d" % (DELAY_MS, JITTER_MS))
    wired = time.monotonic()
    undelayed = at(start, BASELINE + DELAY_SECONDS)
    fleet("delay", 0)
    unwired = time.monotonic()
    end = at(start, BASELINE + DELAY_SECONDS + AFTER)
    print("`delay %d %d` took %.2f s, `delay 0` %.2f s"
          % (DELAY_MS, JITTER_MS, wired - delayed, unwired - undelayed))
    print("front's changes: %s" % changes(monitor, start))
    # Moving a host's link loses the frames on their way, and a connection whose SYN was lost
    # times out, which marks its replica down (`observe layer4`) until its checks pass again:
    # while the links move, a replica may be left out, and must be back within TAKE_BACK.
    moves = [(delayed, wired + GRACE), (undelayed, unwired + GRACE)]
    outside = [(w, i, st) for w, i, st in monitor.others_left_out([])
               if not any(lo <= w < hi for lo, hi in moves)]
    check(not outside, "the front left replicas out: %s" % outside)
    for w, i, st in monitor.others_left_out([]):
        back = monitor.first(i, w, left_out=False)
        check(back is not None and back - w <= TAKE_BACK,
              "replica %d, left out at %.2f s as a link moved, was not back within %.1f s"
              % (i, w - start, TAKE_BACK))
    # A question crosses a replica's link twice: at least 2 x (DELAY_MS - JITTER_MS) while the
    # wires are in, a loopback's fraction of a millisecond once they are out.
    good.stop()
    during = good.figures(wired, undelayed)[2]
    after = good.figures(unwired + 0.2, end)[2]
    check(during >= 2 * (DELAY_MS - JITTER_MS),
          "the p50 with the links delayed was %.2f ms" % during)
    check(after < DELAY_MS / 2, "the p50 after `delay 0` was %.2f ms" % after)
    state = fleet.state()
    check(not state["vde"] and not any(r["delay"] for r in state["replicas"]),
          "`delay 0` left wires: %s" % state["vde"])
    switch = state["id"] + "-sw"
    pids = subprocess.run(["ip", "netns", "pids", switch], capture_output=True,
                          text=True).stdout.split()
    check(not pids, "`delay 0` left processes on the switch: %s" % pids)
    return [("before", start, delayed), ("`delay`", delayed, wired),
            ("delay %d+-%d ms" % (DELAY_MS, JITTER_MS), wired, undelayed),
            ("after delay 0", undelayed, end)], \
        [(delayed, wired + GRACE), (undelayed, unwired + GRACE)]  # links moved: frames lost


def upgrade(fleet, monitor, start, good):
    before = {r["index"]: r["proc"]["pid"] for r in fleet.state()["replicas"]}
    began = at(start, BASELINE)
    fleet("upgrade")
    done = time.monotonic()
    end = at(start, done - start + AFTER)
    state = fleet.state()
    new_binary = os.path.join(fleet.dir, "bin", "2", "tictactoe-bot")
    for r in state["replicas"]:
        pid = r["proc"]["pid"]
        check(pid != before[r["index"]], "replica %d was not replaced" % r["index"])
        check(os.readlink("/proc/%d/exe" % pid) == new_binary,
              "replica %d runs %s" % (r["index"], os.readlink("/proc/%d/exe" % pid)))
    out = out_at_once(monitor)
    print("upgrade took %.2f s; front's changes: %s" % (done - began, changes(monitor, start)))
    check(out <= 1, "the front had %d replicas out at once during the upgrade" % out)
    return [("before", start, began), ("upgrade", began, done), ("after", done, end)], []


def two_at_once(reloads):
    """Replicas VICTIMS killed at the same instant (with `reloads`, while the front is reloaded
    RELOADS times, 0.2 s apart: each new worker starts its checks over), then restarted. Every
    question must be answered by the one replica left."""

    def run(fleet, monitor, start, good):
        procs = [r["proc"] for r in fleet.state()["replicas"] if r["index"] in VICTIMS]
        reloader = threading.Thread(target=reload_often, args=(fleet,), daemon=True)
        faulted = at(start, BASELINE)
        for proc in procs:
            os.kill(proc["pid"], signal.SIGKILL)
        if reloads:
            reloader.start()
            reloader.join(LIMIT)
        else:
            # Two of three out is half the fleet or more: the page must reach the receiver
            # before the replicas come back.
            paged = alerts_received(fleet, "TictactoeReplicasHalfDown", ALERT_WITHIN,
                                    since=faulted)
            print("TictactoeReplicasHalfDown reached %s %s after the kill"
                  % (paged[0][1], since(paged[0][0] + faulted, faulted)) if paged
                  else "TictactoeReplicasHalfDown did not reach the receiver")
            check(paged, "no TictactoeReplicasHalfDown within %d s of the kill" % ALERT_WITHIN)
        recovered = at(start, BASELINE + FAULT_SECONDS)
        restarted = {}
        for i in VICTIMS:
            fleet("restart", i)
            restarted[i] = time.monotonic()  # `restart` returns once the replica listens
        end = at(start, recovered - start + AFTER)
        print("front's changes: %s" % changes(monitor, start))
        lefts = []
        for i in VICTIMS:
            left = monitor.first(i, faulted, left_out=True)
            back = monitor.first(i, restarted[i], left_out=False)
            print("front: replica %d left out %s after the kill, taken back %s after `restart`"
                  % (i, since(left, faulted), since(back, restarted[i])))
            check(left is not None and left - faulted <= LEAVE_OUT,
                  "the front did not leave replica %d out within %.1f s" % (i, LEAVE_OUT))
            check(back is not None and back - restarted[i] <= TAKE_BACK,
                  "the front did not take replica %d back within %.1f s" % (i, TAKE_BACK))
            lefts.append(left)
        check(not monitor.others_left_out(VICTIMS),
              "the front left out other replicas: %s" % monitor.others_left_out(VICTIMS))
        name = "2 and 3 killed" + (", %d reloads" % RELOADS if reloads else "")
        return [("before", start, faulted), (name, faulted, recovered),
                ("after restart", recovered, end)], [(faulted, max(lefts) + GRACE)]

    return run


def front_fault(which):
    """The front's master or worker killed: the supervisor must have a front serving again within
    SERVING_AGAIN, with no one typing. New connections wait in the listening sockets' queues
    meanwhile (the supervisor holds them): a client loses at most what it had in flight, or on a
    kept connection, at the kill, never a connection refused."""

    def run(fleet, monitor, start, good):
        admin = os.path.join(fleet.dir, "admin.sock")
        supervisor = fleet.state()["front"]
        old_master = read_pid(os.path.join(fleet.dir, "haproxy.pid"))
        old_worker = worker_pid(admin)
        check(old_master and old_worker, "no master (%s) or worker (%s) to kill"
              % (old_master, old_worker))
        faulted = at(start, BASELINE)
        os.kill(old_master if which == "master" else old_worker, signal.SIGKILL)
        served = serving_again(fleet.port, faulted + LIMIT / 2)
        new_worker = None
        deadline = time.monotonic() + 5
        while new_worker in (None, old_worker) and time.monotonic() < deadline:
            new_worker = worker_pid(admin)
            time.sleep(0.01)
        restarted = time.monotonic() if new_worker not in (None, old_worker) else None
        end = at(start, BASELINE + FAULT_SECONDS + AFTER)
        new_master = read_pid(os.path.join(fleet.dir, "haproxy.pid"))
        print("%s killed: a fresh question answered %s after the kill, a new worker on the "
              "admin socket %s after it; master %d -> %s, worker %d -> %s"
              % (which, since(served, faulted), since(restarted, faulted), old_master,
                 new_master, old_worker, new_worker))
        print("front's changes: %s" % changes(monitor, start))
        check(served is not None and served - faulted <= SERVING_AGAIN,
              "the front served again %s after its %s was killed, not within %.1f s"
              % (since(served, faulted), which, SERVING_AGAIN))
        check(new_master != old_master and restarted is not None and
              restarted - faulted <= SERVING_AGAIN,
              "the front was not started again within %.1f s: master %s, worker %s"
              % (SERVING_AGAIN, new_master, new_worker))
        check(fleet.state()["front"] == supervisor, "the supervisor changed")
        for pid in (old_master, old_worker):
            check(not os.path.exists("/proc/%d/cmdline" % pid) or zombie(pid),
                  "the killed front's process %d still runs" % pid)
        check(not monitor.others_left_out([]),
              "the front left replicas out: %s" % monitor.others_left_out([]))
        told = alerts_received(fleet, "TictactoeFrontRestarted", ALERT_WITHIN, since=faulted)
        print("TictactoeFrontRestarted reached %s %s after the kill"
              % (told[0][1], since(told[0][0] + faulted, faulted)) if told
              else "TictactoeFrontRestarted did not reach the receiver")
        check(told, "no TictactoeFrontRestarted within %d s of the kill" % ALERT_WITHIN)
        return [("before", start, faulted), ("%s killed" % which, faulted, served + 0.5),
                ("after", served + 0.5, end)], [(faulted, served + GRACE)]

    return run


def serving_again(port, deadline):
    """When a question asked on a fresh connection, again and again, is first answered."""
    while time.monotonic() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=2) as s:
                s.sendall(post(QUESTIONS[0][0], close=True))
                got = head_and_body(s, b"")
            if got and got[:2] == (200, QUESTIONS[0][1]):
                return time.monotonic()
        except OSError:
            pass
        time.sleep(0.01)
    return None


def worker_pid(admin):
    try:
        with socket.socket(socket.AF_UNIX) as s:
            s.settimeout(1)
            s.connect(admin)
            out = send_and_read(s, b"show info\n").decode()
    except OSError:
        return None
    for line in out.splitlines():
        if line.startswith("Pid: "):
            return int(line[5:])
    return None


def read_pid(path):
    try:
        with open(path) as f:
            return int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        return None


def zombie(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except OSError:
        return True


SHARED, CLIENT_HOST_SUFFIX = "10.77.0.4", "-cl"
TAKEOVER = 1.0  # seconds from the first front's death to an answer from the second
TAKEOVER_CONNECTIONS = 4


class SharedAddressClient(threading.Thread):
    """A client on the clients' host asking the shared address: on a kept connection, or (with
    `fresh`) on a new connection per question. A question is lost when it was sent and no right
    answer came; a connection that cannot be made is tried again (`waits`), as a game host
    would, since no question went out on it."""

    def __init__(self, ns, fresh, seconds):
        super().__init__(daemon=True)
        self.ns, self.fresh, self.seconds = ns, fresh, seconds
        self.samples, self.lost, self.waits = [], [], 0
        self.stopping = threading.Event()

    def run(self):
        enter_namespace(self.ns)  # this thread alone
        deadline = time.monotonic() + self.seconds
        s, n = None, 0
        while not self.stopping.is_set() and time.monotonic() < deadline:
            body, answer = QUESTIONS[n % len(QUESTIONS)]
            n += 1
            if s is None:
                try:
                    s = socket.create_connection((SHARED, 80), timeout=0.2)
                    s.settimeout(2)
                except OSError:
                    self.waits += 1
                    s = None
                    continue
            sent = time.monotonic()
            try:
                s.sendall(post(body, close=self.fresh))
                got = head_and_body(s, b"")
            except OSError as e:
                got = e
            ok = isinstance(got, tuple) and got[:2] == (200, answer)
            self.samples.append((sent, time.monotonic() - sent, ok))
            if not ok:
                self.lost.append((sent, repr(got if not isinstance(got, tuple) else got[:2])))
            if not ok or self.fresh or got[3]:
                s.close()
                s = None
            time.sleep(PACE)
        if s:
            s.close()

    def stop(self):
        self.stopping.set()
        self.join(10)


def enter_namespace(ns):
    libc = ctypes.CDLL(None, use_errno=True)
    with open("/run/netns/" + ns) as f:
        if libc.setns(f.fileno(), 0x40000000) != 0:  # CLONE_NEWNET
            raise OSError(ctypes.get_errno(), "setns " + ns)


def takeover(fleet):
    """The first front's host dies under clients of the shared address: its link is cut at the
    switch (what is sent to it is silence, as to a host that lost power) and every process of
    it is killed. The second front must answer within TAKEOVER, and each connection lose at
    most the question it had in flight."""
    fleet("pair")
    state = fleet.state()
    first, second, clients = (state["id"] + suffix for suffix in ("-fe", "-fe2", "-cl"))
    check(holds(first, SHARED) and not holds(second, SHARED),
          "after `pair` the shared address is not on the first front alone")
    made = [SharedAddressClient(clients, False, LIMIT) for _ in range(TAKEOVER_CONNECTIONS)]
    made.append(SharedAddressClient(clients, True, LIMIT))
    try:
        start = time.monotonic()
        for c in made:
            c.start()
        faulted = at(start, BASELINE)
        subprocess.run(["ip", "netns", "exec", state["id"] + "-sw", "nft", "add", "element",
                        "bridge", "fleet", "cut", '{ "vfe" }'], check=True)
        for proc in [state["front"], state["pair"]["keepalived"][0]]:
            os.kill(proc["pid"], signal.SIGKILL)  # the supervisor first: nothing comes back
        pids = subprocess.run(["ip", "netns", "pids", first], capture_output=True,
                              text=True).stdout.split()
        for pid in pids:
            os.kill(int(pid), signal.SIGKILL)
        killed = time.monotonic()
        moved = None
        while moved is None and time.monotonic() < faulted + 5:
            if holds(second, SHARED):
                moved = time.monotonic()
            time.sleep(0.01)
        end = at(start, BASELINE + FAULT_SECONDS + AFTER)
    finally:
        for c in made:
            c.stop()
    # The slowest client's first answer to a question sent once the first front was dead.
    answered_done = max((min((t + took for t, took, ok in c.samples if ok and t > killed),
                             default=float("inf")) for c in made), default=None)
    answered_done = None if answered_done == float("inf") else answered_done
    print("the first front's host killed (in %.3f s): the second front held the address %s "
          "after it; every client had an answer again %s after it"
          % (killed - faulted, since(moved, faulted), since(answered_done, faulted)))
    for c in made:
        name = "fresh connections" if c.fresh else "a kept connection"
        print(table_row("%s: before" % name, figures(c.samples, start, faulted)))
        print(table_row("%s: after" % name, figures(c.samples, faulted, end)))
        print("  %s: %d lost %s, %d connections tried again" % (name, len(c.lost), c.lost,
                                                               c.waits))
    check(moved is not None and moved - faulted <= TAKEOVER,
          "the second front took the address %s after the first died" % since(moved, faulted))
    check(answered_done is not None and answered_done - faulted <= TAKEOVER,
          "no answer on the shared address within %.1f s of the first front's death" % TAKEOVER)
    told = alerts_received(fleet, "TictactoeFrontTakeover", ALERT_WITHIN, since=faulted,
                           labels={"front": "front2"})
    print("TictactoeFrontTakeover reached %s %s after the kill"
          % (told[0][1], since(told[0][0] + faulted, faulted)) if told
          else "TictactoeFrontTakeover did not reach the receiver")
    check(told, "no TictactoeFrontTakeover from the second front within %d s" % ALERT_WITHIN)
    for c in made:
        check(len(c.lost) <= 1, "a client of the shared address lost %d questions: %s"
              % (len(c.lost), c.lost))
        check(any(ok for t, _, ok in c.samples if t > end - AFTER),
              "a client of the shared address got no answer after the takeover")


def holds(ns, address):
    out = subprocess.run(["ip", "-n", ns, "-o", "-4", "addr", "show", "dev", "eth0"],
                         capture_output=True, text=True).stdout
    return (" %s/" % address) in out


def reload_often(fleet):
    for n in range(RELOADS):
        fleet("reload")
        time.sleep(0.2)


def out_at_once(monitor):
    status, most = {}, 0
    for _, i, s in monitor.changes:
        status[i] = s
        most = max(most, sum(1 for v in status.values() if not v.startswith("UP")))
    return most


FAULTS = {
    "kill": process_fault("kill", "restart"),
    "freeze": process_fault("freeze", "thaw"),
    "cut": process_fault("cut", "heal"),
    "delay": delay,
    "upgrade": upgrade,
    "kill2": two_at_once(reloads=False),
    "kill2_reloads": two_at_once(reloads=True),
    "master": front_fault("master"),
    "worker": front_fault("worker"),
}


def since(when, origin):
    return "never" if when is None else "%.2f s" % (when - origin)


def changes(monitor, start):
    return ", ".join("%.2f s r%d %s" % (w - start, i, s) for w, i, s in monitor.changes
                     if w >= start) or "none"


def report(good, bad, monitor, phases, start):
    print("good client (%d keep-alive connections):" % len(good.threads))
    for name, lo, hi in phases:
        print(table_row("%s (%.1f-%.1f s)" % (name, lo - start, hi - start), good.figures(lo, hi)))
    print(table_row("all", good.figures(start, float("inf"))))
    print("bad client: %d bad questions in %.1f s (%.0f/s, %.0f/s planned): %s"
          % (bad.sent, bad.ran, bad.sent / bad.ran, BAD_RATE,
             ", ".join("%s: %d" % kv for kv in sorted(bad.outcomes.items()))))


def check_clients(good, bad, windows, allowed=0):
    check(len(good.failures) <= allowed, "the good client saw %d failures, the first: %s"
          % (len(good.failures), good.failures[:3]))
    check(len(good.samples) >= 500, "the good client asked only %d questions" % len(good.samples))
    check(not bad.unexpected(windows), "the bad client got %s" % bad.unexpected(windows))
    check(bad.sent >= 0.8 * BAD_RATE * bad.ran,
          "the bad client sent only %d questions in %.1f s" % (bad.sent, bad.ran))


if __name__ == "__main__":
    main(test)
