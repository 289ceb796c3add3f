"""`scripts/fleet reload` that checks itself: `haproxy -c` first (a refused file changes nothing,
and HAProxy's words name the operator's file and line), then the reload, then the new worker
asked the golden set (scripts/fleet_golden.py) through the front, and its health checks of the
replicas that served before watched for one round. A configuration that is valid but wrong (a
check that can never pass, a rule that answers for the replicas) fails one or the other, and the
front is reloaded again on the file it ran before, haproxy.cfg.good.

The revert does not save the servers' states from the worker it replaces, whose checks may have
started to fail: the new worker loads those saved before the bad reload.

Every function that takes `fleet` takes scripts/fleet's Fleet: its names, state and folder."""

import os
import re
import shutil
import signal

from fleet_front import BACKEND, admin, reload_front, worker
from fleet_golden import first_wrong
from fleet_processes import Failure, signal_proc, tail, wait

# One round of the front's checks: `inter 300ms` plus `timeout check 100ms`, with a margin. A
# check that failed once (of the `fall 2` that leave a replica out) is seen within it.
CHECK_ROUND = 0.5
GOOD_CHECKS = ("L7OK", "L6OK", "L4OK")


def reload_checked(fleet):
    """Reloads the front; raises, with the front back on its former file, when the new worker
    answers a golden question wrong or fails a check of a replica that served. Returns the
    worker's PID."""
    path = fleet.path("haproxy.cfg")
    good = fleet.path("haproxy.cfg.good")
    shutil.copy2(path, good)  # what the running worker was started on
    serving = [name for name, row in servers(fleet).items() if row["status"] == "UP"]
    new = reload_front(fleet)
    with open(path) as now, open(good) as former:
        changed = now.read() != former.read()
    wrong = judge(fleet, serving if changed else [])
    if not wrong:
        return new
    shutil.copy2(good, path + ".new")
    os.replace(path + ".new", path)
    signal_proc(fleet.state["front"], signal.SIGUSR2)
    if not wait(lambda: worker(fleet) not in (None, new), 10):
        raise Failure("the new worker %s, and the front did not reload on its former file: %s"
                      % (wrong, tail(fleet.path("haproxy-master.log"))))
    raise Failure("the new worker %s; reverted to the former file (worker %d), kept as %s"
                  % (wrong, worker(fleet), good))


def judge(fleet, serving):
    """What is wrong with the front that now runs, as text; None when nothing is. Its checks are
    watched for a round where `serving` names replicas; a reload on the file that ran has no new
    check to watch."""
    wrong = first_wrong("127.0.0.1", fleet.state["port"])
    if wrong:
        return "answered a golden question wrong: %s" % wrong
    failed = {}

    def failing():
        for name, row in servers(fleet).items():
            status = row["check_status"].lstrip("* ")
            if name in serving and (row["status"] != "UP" or int(row["chkfail"] or 0) > 0
                                    or status and status not in GOOD_CHECKS):
                failed[name] = "%s, check %s %s" % (row["status"], status, row["last_chk"])
        return bool(failed)

    if serving and wait(failing, CHECK_ROUND):
        return "fails its checks of replicas that served before: %s" % ", ".join(
            "%s %s" % kv for kv in sorted(failed.items()))
    if serving:
        wrong = first_wrong("127.0.0.1", fleet.state["port"])
        if wrong:
            return "answered a golden question wrong: %s" % wrong
    return None


def servers(fleet):
    """{server name: its row of `show stat`} for the replicas' slots."""
    try:
        lines = admin(fleet, "show stat").splitlines()
    except OSError:
        return {}
    if not lines:
        return {}
    head = lines[0].lstrip("# ").split(",")
    out = {}
    for line in lines[1:]:
        row = dict(zip(head, line.split(",")))
        if row.get("pxname") == BACKEND and re.fullmatch(r"r\d+", row.get("svname", "")):
            out[row["svname"]] = row
    return out
