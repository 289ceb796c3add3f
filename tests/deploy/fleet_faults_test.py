"""One fault (--fault) on a fleet of three replicas made by scripts/fleet, with the good and the
bad client of fleet_support running throughout:

  kill     replica 2 is killed (SIGKILL), then restarted
  freeze   replica 2 is stopped (SIGSTOP: it accepts and never answers), then continued
  cut      every packet to and from host 2 is dropped at the switch, then let through again
  delay    every replica's link is delayed 20 ms each way with 5 ms of jitter, then not
  upgrade  every replica is replaced by a new copy of the build, one at a time

The good client must see no failed or wrong answer; the front must leave a failed replica out
within LEAVE_OUT seconds and take it back within TAKE_BACK seconds of its recovery, and leave
every other replica in; the bad client must get closed connections or 502s and nothing else.
Each phase's questions, failures and latencies are printed, with what the front did and when.
"""

import os
import subprocess
import time

from deploy_support import arguments, check, main
from fleet_support import BAD_RATE, BadClient, Fleet, GoodClient, Monitor, require_fleet, \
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


def test():
    a = arguments("--fault", "--instrumented")
    require_fleet(a)
    fleet = Fleet(a)
    good = bad = monitor = None
    try:
        fleet.up(3)
        monitor = Monitor(os.path.join(fleet.dir, "admin.sock"), LIMIT)
        monitor.start()
        time.sleep(0.2)
        good, bad = GoodClient(fleet.port, LIMIT), BadClient(fleet.port, LIMIT)
        start = time.monotonic()
        good.start()
        bad.start()
        phases, windows = FAULTS[a.fault](fleet, monitor, start, good)
        good.stop()
        bad.stop()
        monitor.stop()
        report(good, bad, monitor, phases, start)
        check_clients(good, bad, windows)
    finally:
        for part in (good, bad, monitor):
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
    check(not monitor.others_left_out([]),
          "the front left replicas out: %s" % monitor.others_left_out([]))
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


def check_clients(good, bad, windows):
    check(not good.failures, "the good client saw %d failures, the first: %s"
          % (len(good.failures), good.failures[:3]))
    check(len(good.samples) >= 500, "the good client asked only %d questions" % len(good.samples))
    check(not bad.unexpected(windows), "the bad client got %s" % bad.unexpected(windows))
    check(bad.sent >= 0.8 * BAD_RATE * bad.ran,
          "the bad client sent only %d questions in %.1f s" % (bad.sent, bad.ran))


if __name__ == "__main__":
    main(test)
