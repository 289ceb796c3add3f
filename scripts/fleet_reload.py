"""`scripts/fleet reload` that checks itself. `haproxy -c` first: a refused file changes nothing,
and HAProxy's words name the operator's file and line. Then a file that differs from the one the
front runs is tried on a front of its own (in the front's namespace, on its loopback, with the
servers' states of the running front and an admin socket of its own) before any client sees
it: asked the golden set (scripts/fleet_golden.py) and its health checks of the replicas that
served watched for a round. A configuration that is valid but wrong (a check that can never
pass, a rule that answers for the replicas) fails one or the other, and the running front goes
on as it was. Only then is the front reloaded; its new worker is asked the golden set too, and
should it answer wrong, the front is reloaded again on the file it ran before
(haproxy.cfg.good), with the servers' states saved before the first reload.

Every function that takes `fleet` takes scripts/fleet's Fleet: its names, state and folder."""

import os
import re
import shutil
import signal
import socket

from fleet_front import (BACKEND, checked_config, front_config, master, reload_second,
                         save_server_state, worker)
from fleet_golden import first_wrong, first_wrong_from
from fleet_metrics import notify
from fleet_processes import Failure, end, signal_proc, spawn, tail, wait

# One round of the front's checks: `inter 300ms` plus `timeout check 100ms`, with a margin. A
# check that failed once (of the `fall 2` that leave a replica out) is seen within it.
CHECK_ROUND = 0.5
GOOD_CHECKS = ("L7OK", "L6OK", "L4OK")


def reload_checked(fleet):
    """Reloads the front on its configuration; raises, with the front as it was, when the file
    is refused, when a front tried on it fails, or when the new worker answers a golden question
    wrong. Returns the new worker's PID."""
    path, good = fleet.path("haproxy.cfg"), fleet.path("haproxy.cfg.good")
    shutil.copy2(path, good)  # what the running worker was started on
    old = worker(fleet)
    checked_config(fleet)
    with open(path) as now, open(good) as former:
        changed = now.read() != former.read()
    save_server_state(fleet)
    if changed:
        wrong = trial(fleet)
        if wrong:
            put_back(good, path)
            notify(fleet, "TictactoeChangeRefused", "a reload was refused: a front tried on the "
                   "new file %s" % wrong.splitlines()[0], change="reload",
                   config=fleet.a.config)
            raise Failure("the front's configuration is refused, nothing changed: a front tried "
                          "on it %s" % wrong)
    new = reload_on(fleet, old)
    wrong = first_wrong("127.0.0.1", fleet.state["port"])
    if not wrong:
        fleet.state["config"] = fleet.a.config
        fleet.save()
        reload_second(fleet)
        return new
    put_back(good, path)
    reload_on(fleet, new)
    notify(fleet, "TictactoeChangeRefused", "a reload was undone: the new worker answered a "
           "golden question wrong: %s" % wrong, change="reload",
           config=fleet.a.config)
    raise Failure("the new worker answered a golden question wrong: %s; reverted to the former "
                  "file (worker %d), kept as %s" % (wrong, worker(fleet), good))


def put_back(good, path):
    shutil.copy2(good, path + ".new")
    os.replace(path + ".new", path)


def reload_on(fleet, old):
    """A new worker in place of `old`; its PID. The master re-executes itself on a reload, and a
    SIGUSR2 that comes while it does (a revert right after a reload) can be lost: it is sent
    again until a new worker answers."""
    for _ in range(5):
        signal_proc(master(fleet), signal.SIGUSR2)
        if wait(lambda: worker(fleet) not in (None, old), 2):
            return worker(fleet)
    raise Failure("the front did not reload: " + tail(fleet.path("haproxy-master.log")))


def trial(fleet):
    """What is wrong with a front on the fleet's new configuration, as text; None when nothing
    is. The trial front binds the fleet's ports on the front namespace's own loopback, where
    nothing else listens, logs nowhere and ends before this returns."""
    sock, config = fleet.path("trial.sock"), fleet.path("haproxy-trial.cfg")
    serving = [name for name, row in servers(fleet.path("admin.sock")).items()
               if row["status"] == "UP"]
    text = front_config(fleet, inherited=False)
    text = re.sub(r"^( *stats socket )\S+", lambda m: m.group(1) + sock, text, flags=re.M)
    text = re.sub(r"^( *log \S+ local0.*\n)", r"# \g<1>", text, flags=re.M)
    with open(config, "w") as f:
        f.write(text)
    try:
        os.remove(sock)
    except FileNotFoundError:
        pass
    proc = spawn(["ip", "netns", "exec", fleet.front_ns, fleet.a.haproxy, "-db", "-f", config],
                 fleet.path("haproxy-trial.log"))
    try:
        if not wait(lambda: servers(sock), 5):
            return "did not start: " + tail(fleet.path("haproxy-trial.log"))
        return judge(fleet, sock, serving)
    finally:
        end(proc)
        for name in (sock, config):
            try:
                os.remove(name)
            except FileNotFoundError:
                pass


def judge(fleet, sock, serving):
    """What is wrong with the trial front whose admin socket is `sock`: a wrong golden answer,
    or within a round a failed check of a replica in `serving`."""
    port = fleet.state["port"]
    wrong = first_wrong_from(fleet.front_ns, "127.0.0.1", port)
    if wrong:
        return "answered a golden question wrong: %s" % wrong
    failed = {}

    def failing():
        for name, row in servers(sock).items():
            status = row["check_status"].lstrip("* ")
            if name in serving and (row["status"] != "UP" or int(row["chkfail"] or 0) > 0
                                    or status and status not in GOOD_CHECKS):
                failed[name] = "%s, check %s %s" % (row["status"], status, row["last_chk"])
        return bool(failed)

    if wait(failing, CHECK_ROUND):
        return "failed its checks of replicas that serve: %s" % ", ".join(
            "%s %s" % kv for kv in sorted(failed.items()))
    wrong = first_wrong_from(fleet.front_ns, "127.0.0.1", port)
    if wrong:
        return "answered a golden question wrong: %s" % wrong
    return None


def servers(sock):
    """{server name: its row of `show stat`} for the replicas' slots, from the front whose admin
    socket is `sock`; {} when it does not answer."""
    try:
        lines = admin_at(sock, "show stat").splitlines()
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


def admin_at(path, command):
    with socket.socket(socket.AF_UNIX) as s:
        s.settimeout(2)
        s.connect(path)
        s.sendall(command.encode() + b"\n")
        out = b""
        while chunk := s.recv(65536):
            out += chunk
    return out.decode()
