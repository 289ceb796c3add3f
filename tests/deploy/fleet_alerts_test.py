"""Alerts that reach someone, on a fleet of three made by scripts/fleet: each fault below must
reach the fleet's alert receiver (Alertmanager's webhook) as its alert, and the time from the
fault to the receiver is printed.

  - a client sending bad questions (answered 502) beside the good one pages no one: the
    objectives do not count what no replica would answer;
  - the dead-man's switch (TictactoeWatchdog) arrives at the watchdog receiver after `up`, stops
    arriving once Prometheus is killed, and comes back after `up` starts it again;
  - replicas 2 and 3 killed at the same instant: TictactoeReplicasHalfDown pages, and
    TictactoeReplicaDown for each is a ticket, resolved after its restart;
  - replica 2 replaced by a server that answers "init" as the bot does (so its health checks
    pass) and plays a wrong move: TictactoeWrongAnswers pages, from the black-box probe;
  - every replica frozen under a client: the questions go unanswered, and
    TictactoeAvailabilityBurn pages;
  - every replica's link delayed 30 ms each way under a client: every answer takes over 50 ms,
    and TictactoeLatencyBurn pages;
  - `down` and `up`: Prometheus listens on the same port and still has the samples of before.
"""

import json
import os
import signal
import subprocess
import sys
import time
import urllib.parse
import urllib.request

from deploy_support import arguments, check, main
from fleet_support import BadClient, Fleet, GoodClient, alerts_received, front_view, \
    require_fleet

def test():
    a = arguments("--instrumented")
    require_fleet(a)
    fleet = Fleet(a)
    wrong = None
    try:
        started = time.monotonic()
        fleet.up(3)
        bad_client(fleet)
        watchdog(fleet, started)
        replicas_down(fleet)
        wrong = wrong_build(fleet)
        unanswered(fleet)
        slow(fleet)
        history(fleet)
    finally:
        if wrong and wrong.poll() is None:
            wrong.kill()
            wrong.wait(5)
        downed, err = fleet.down()
    check(downed, "scripts/fleet down: " + err)


def reached(fleet, name, since, within, what, **labels):
    got = alerts_received(fleet, name, within, since=since, labels=labels or None)
    check(got, "%s: no %s %s reached the receiver within %d s" % (what, name, labels, within))
    seconds, receiver, _ = got[0]
    print("%-34s %-30s reached %-9s after %5.1f s" % (what, name, receiver, seconds), flush=True)
    return seconds, receiver


def bad_client(fleet):
    seconds = 10
    good, bad = GoodClient(fleet.port, seconds), BadClient(fleet.port, seconds)
    began = time.monotonic()
    good.start()
    bad.start()
    time.sleep(seconds)
    good.stop()
    bad.stop()
    # Past the clients' end, for the last scrape, evaluation and group wait.
    paged = alerts_received(fleet, None, 5, since=began, labels={"severity": "page"})
    check(bad.outcomes.get("HTTP/1.1 502 Bad Gateway"), "the bad client got no 502: %s"
          % bad.outcomes)
    check(not paged, "a bad client paged: %s" % paged)
    check(not good.failures, "the good client failed: %s" % good.failures[:3])
    print("%-34s %d bad questions beside %d good ones, no page in %.0f s"
          % ("a bad client", bad.sent, len(good.samples), time.monotonic() - began), flush=True)


def watchdog(fleet, started):
    reached(fleet, "TictactoeWatchdog", started, 30, "up", severity="none")
    prometheus = fleet.state()["prometheus"]["pid"]
    os.kill(prometheus, signal.SIGKILL)
    killed = time.monotonic()
    # Alertmanager keeps the last alerts it got until they end (Prometheus sends each with an
    # end 4 evaluation intervals ahead, 8 s), then stops repeating the switch: its silence is
    # what a dead-man's switch pages for.
    quiet_from = None
    deadline = killed + 40
    while time.monotonic() < deadline:
        last = alerts_received(fleet, "TictactoeWatchdog", 0, since=killed)
        last_seen = killed + last[-1][0] if last else killed
        if time.monotonic() - last_seen >= 15:
            quiet_from = last_seen
            break
        time.sleep(1)
    check(quiet_from is not None, "the dead-man's switch went on arriving after Prometheus died")
    print("%-34s the dead-man's switch last arrived %.1f s after, then nothing for 15 s"
          % ("prometheus killed", quiet_from - killed), flush=True)
    again = time.monotonic()
    out = fleet("up")
    check("prometheus" in out.splitlines()[-1], "up did not start Prometheus again: " + out)
    reached(fleet, "TictactoeWatchdog", again, 30, "up again")


def replicas_down(fleet):
    procs = [r["proc"] for r in fleet.state()["replicas"] if r["index"] in (2, 3)]
    killed = time.monotonic()
    for proc in procs:
        os.kill(proc["pid"], signal.SIGKILL)
    reached(fleet, "TictactoeReplicasHalfDown", killed, 40, "replicas 2 and 3 killed")
    for i in (2, 3):
        reached(fleet, "TictactoeReplicaDown", killed, 40, "  (r%d)" % i, server="r%d" % i)
    restarted = time.monotonic()
    for i in (2, 3):
        fleet("restart", i)
    for i in (2, 3):
        got = alerts_received(fleet, "TictactoeReplicaDown", 40, since=restarted,
                              status="resolved", labels={"server": "r%d" % i})
        check(got, "TictactoeReplicaDown for r%d was not resolved within 40 s of the restart" % i)
        print("%-34s %-30s resolved after %5.1f s" % ("replica %d restarted" % i,
                                                      "TictactoeReplicaDown", got[0][0]),
              flush=True)


def wrong_build(fleet):
    """Replica 2's process replaced by the wrong build, on the same host and port."""
    state = fleet.state()
    replica = state["replicas"][1]
    fleet("kill", 2)
    script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "wrong_bot.py")
    wrong = subprocess.Popen(["ip", "netns", "exec", "%s-r2" % state["id"], sys.executable, "-B",
                              script, "%s:5000" % replica["address"]],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    admin = os.path.join(fleet.dir, "admin.sock")
    deadline = time.monotonic() + 10
    while front_view(admin).get(2) != "UP" and time.monotonic() < deadline:
        time.sleep(0.1)
    check(front_view(admin).get(2) == "UP", "the front did not take the wrong build in")
    serving = time.monotonic()
    reached(fleet, "TictactoeWrongAnswers", serving, 40, "a wrong build on replica 2")
    wrong.kill()
    wrong.wait(5)
    fleet("restart", 2)
    return wrong


def unanswered(fleet):
    """Every replica frozen for FROZEN seconds under the good client."""
    frozen_seconds = 4
    good = GoodClient(fleet.port, 30)
    good.start()
    time.sleep(1)
    frozen = time.monotonic()
    try:
        for i in (1, 2, 3):
            fleet("freeze", i)
        reached(fleet, "TictactoeAvailabilityBurn", frozen, 30, "every replica frozen")
        time.sleep(max(0, frozen + frozen_seconds - time.monotonic()))
    finally:
        for i in (1, 2, 3):
            fleet("thaw", i)
        good.stop()
    check(good.failures, "no question failed with every replica frozen")
    all_up(fleet)


def all_up(fleet):
    admin = os.path.join(fleet.dir, "admin.sock")
    deadline = time.monotonic() + 10
    while sorted(front_view(admin).values()) != ["UP"] * 3 and time.monotonic() < deadline:
        time.sleep(0.1)
    check(sorted(front_view(admin).values()) == ["UP"] * 3,
          "the front does not see every replica serve: %s" % front_view(admin))


def slow(fleet):
    good = GoodClient(fleet.port, 30)
    good.start()
    delayed = time.monotonic()
    try:
        fleet("delay", "30+0")
        reached(fleet, "TictactoeLatencyBurn", delayed, 30, "every link delayed 30 ms")
    finally:
        fleet("delay", "0")
        good.stop()
    check(not good.failures, "the good client saw %d failures with the links delayed, the "
          "first: %s" % (len(good.failures), good.failures[:3]))


def history(fleet):
    port = fleet.state()["prometheus_port"]
    query = 'count_over_time(up{job="prometheus"}[1h])'
    before = samples(port, query)
    check(before > 0, "Prometheus has no samples of itself")
    fleet.down()
    fleet.up(3)
    check(fleet.state()["prometheus_port"] == port,
          "Prometheus moved from port %d to %d" % (port, fleet.state()["prometheus_port"]))
    after = samples(port, query)
    check(after >= before, "Prometheus lost its history across down and up: %d samples of "
          "itself before, %d after" % (before, after))
    print("%-34s Prometheus on the same port, %d samples of itself before, %d after"
          % ("down and up", before, after), flush=True)


def samples(port, query):
    url = "http://127.0.0.1:%d/api/v1/query?%s" % (port, urllib.parse.urlencode({"query": query}))
    with urllib.request.urlopen(url, timeout=5) as r:
        result = json.load(r)["data"]["result"]
    return sum(int(v["value"][1]) for v in result)


if __name__ == "__main__":
    main(test)
