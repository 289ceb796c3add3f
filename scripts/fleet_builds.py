"""The builds of scripts/fleet and the replicas that run them.

Each build is a copy of a bot binary in the fleet's folder (bin/GENERATION/, with arena.html), so
that rebuilding changes no running replica until `upgrade`. No build takes traffic before it has
answered the golden set (scripts/fleet_golden.py) right: `up` asks it of every replica before the
front serves, `upgrade` of its first replica, the canary, while the front gives it no question,
and of each one after. On the first wrong answer the upgrade stops and the replicas it replaced
go back to the build that ran.

The record of the builds (builds.json) outlives `down`, with the builds themselves: the builds
that went live, in order (the last is the one that runs, the one before it the last known good
one, where `rollback` goes), and those refused. A build that was rolled back from is no longer
good, so a second `rollback` goes further back, never forward again. Only the builds the record
keeps stay on disk.

Every function that takes `fleet` takes scripts/fleet's Fleet: its names, state and folder."""

import hashlib
import json
import os
import shutil
import signal
import socket
import time

from fleet_front import PORT, front_view, set_state, wait_up
from fleet_golden import first_wrong_from
from fleet_metrics import notify
from fleet_network import sh
from fleet_processes import Failure, alive, end, signal_proc, spawn, tail, wait

KEEP = 3  # good builds kept: the one that runs and two to go back to
REFUSED_KEPT = 10  # refused builds remembered (not kept on disk)
INIT = b'{"action":"init"}'
NAME_ANSWER = b'{"name":"QuenlorBruskoTictactoe"}'


# The record.

def record(fleet):
    """The builds record (builds.json), less the builds whose folder is gone."""
    try:
        with open(fleet.path("builds.json")) as f:
            kept = json.load(f)
    except (OSError, ValueError):
        kept = {}
    out = {"next": kept.get("next", 1), "builds": kept.get("builds", {}),
           "good": kept.get("good", []), "refused": kept.get("refused", [])}
    for g in list(out["builds"]):
        if not os.access(binary(fleet, g), os.X_OK):
            del out["builds"][g]
    out["good"] = [g for g in out["good"] if str(g) in out["builds"]]
    named(out)
    return out


def named(rec):
    rec["current"] = rec["good"][-1] if rec["good"] else None
    rec["last_good"] = rec["good"][-2] if len(rec["good"]) > 1 else None


def save(fleet, rec):
    named(rec)
    with open(fleet.path("builds.json.new"), "w") as f:
        json.dump(rec, f, indent=1)
    os.replace(fleet.path("builds.json.new"), fleet.path("builds.json"))


def binary(fleet, generation):
    return fleet.path("bin", str(generation), "tictactoe-bot")


def label(fleet, generation):
    """"build N (digest)", for what the fleet prints."""
    return "build %s (%s)" % (generation, record(fleet)["builds"].get(str(generation), "?"))


def install(fleet, rec, reuse):
    """The generation of --bot's build: with `reuse`, the latest kept build of the same digest
    if there is one (`up` again after `down`); otherwise a new copy (an upgrade to the same
    binary replaces every replica all the same)."""
    if not os.access(fleet.a.bot, os.X_OK):
        raise Failure("no bot at %s: build it first (scripts/build)" % fleet.a.bot)
    with open(fleet.a.bot, "rb") as f:
        digest = hashlib.sha256(f.read()).hexdigest()[:12]
    same = [int(g) for g, known in rec["builds"].items() if known == digest]
    if reuse and same:
        good = [g for g in rec["good"] if g in same]
        return (good or same)[-1]
    generation = max([rec["next"]] + [int(g) + 1 for g in on_disk(fleet)])
    rec["next"] = generation + 1
    folder = fleet.path("bin", str(generation))
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    shutil.copy2(fleet.a.bot, os.path.join(folder, "tictactoe-bot"))
    shutil.copy2(os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                              "arena.html"), os.path.join(folder, "arena.html"))
    rec["builds"][str(generation)] = digest
    save(fleet, rec)
    return generation


def on_disk(fleet):
    try:
        return [name for name in os.listdir(fleet.path("bin")) if name.isdigit()]
    except FileNotFoundError:
        return []


def went_live(fleet, rec, generation):
    """`generation` passed on every replica and runs: it is the current good build."""
    rec["good"] = [g for g in rec["good"] if g != generation] + [generation]
    prune(fleet, rec)


def refuse(fleet, rec, generation, why):
    """`generation` answered the golden set wrong: it is remembered as refused and deleted,
    unless it was good before (the golden set has changed since), which keeps it."""
    if generation not in rec["good"]:
        rec["refused"] = (rec["refused"] + [{"build": generation, "digest": rec["builds"].get(
            str(generation)), "why": why, "at": time.strftime("%Y-%m-%d %H:%M:%S")}])
        rec["refused"] = rec["refused"][-REFUSED_KEPT:]
    prune(fleet, rec)


def prune(fleet, rec):
    """Keeps on disk the last KEEP good builds; forgets and deletes the others, and any folder
    under bin/ that the record does not know."""
    keep = {str(g) for g in rec["good"][-KEEP:]}
    rec["good"] = [g for g in rec["good"] if str(g) in keep]
    for g in set(rec["builds"]) | set(on_disk(fleet)):
        if g not in keep:
            shutil.rmtree(fleet.path("bin", g), ignore_errors=True)
            rec["builds"].pop(g, None)
    save(fleet, rec)


# Replicas.

def start_replica(fleet, r):
    """Starts replica r's build once nothing listens on its port, and returns once the new
    process itself listens there (not merely something in the host, which may still be the old
    process's socket on its way out)."""
    log = fleet.path("replica%d.log" % r["index"])
    if not wait(lambda: not listeners(fleet, r["index"]), 5):
        raise Failure("replica %d's port is still taken: %s" % (r["index"], tail(log)))
    folder = fleet.path("bin", str(r["generation"]))
    r["proc"] = spawn(["ip", "netns", "exec", fleet.host(r["index"]),
                       os.path.join(folder, "tictactoe-bot"), "-listen-addr",
                       "%s:%d" % (r["address"], PORT)], log, cwd=folder)
    fleet.save()
    pid = r["proc"]["pid"]
    if not wait(lambda: listeners(fleet, r["index"], pid) or not alive(r["proc"]), 5):
        raise Failure("replica %d does not listen: %s" % (r["index"], tail(log)))
    if not alive(r["proc"]):
        raise Failure("replica %d exited: %s" % (r["index"], tail(log)))


def check_replica(fleet, r):
    """Raises unless replica r answers, from the front's host, every golden question right."""
    wrong = first_wrong_from(fleet.front_ns, r["address"], PORT)
    if wrong:
        raise Failure("replica %d on %s answered a golden question wrong: %s"
                      % (r["index"], label(fleet, r["generation"]), wrong))


def listeners(fleet, i, pid=None):
    """The inodes of the sockets listening on PORT in host i; with `pid`, only those that process
    holds."""
    if pid is None:
        table = sh("ip", "netns", "exec", fleet.host(i), "cat", "/proc/net/tcp").stdout
    else:
        try:
            with open("/proc/%d/net/tcp" % pid) as f:
                table = f.read()
        except OSError:
            return set()
    found = set()
    for line in table.splitlines()[1:]:
        fields = line.split()
        if len(fields) > 9 and fields[1].endswith(":%04X" % PORT) and fields[3] == "0A":
            found.add(fields[9])
    if pid is None:
        return found
    held = set()
    try:
        for fd in os.listdir("/proc/%d/fd" % pid):
            try:
                link = os.readlink("/proc/%d/fd/%s" % (pid, fd))
            except OSError:
                continue
            if link.startswith("socket:[") and link[8:-1] in found:
                held.add(link[8:-1])
    except OSError:
        pass
    return held


def ask(address, port):
    """True when the bot at address:port answers "init" with its name."""
    try:
        with socket.create_connection((address, port), timeout=2) as s:
            s.sendall(b"POST / HTTP/1.1\r\nHost: fleet\r\nConnection: close\r\n"
                      b"Content-Length: %d\r\n\r\n%s" % (len(INIT), INIT))
            out = b""
            while True:
                chunk = s.recv(4096)
                if not chunk:
                    break
                out += chunk
        return out.startswith(b"HTTP/1.1 200") and out.endswith(NAME_ANSWER)
    except OSError:
        return False


# Upgrade and rollback.

def upgrade(fleet):
    s = fleet.state
    rec = record(fleet)
    current = s["generation"]
    new = install(fleet, rec, reuse=False)
    try:
        roll(fleet, new, back_to=current)
    except Failure as e:
        refuse(fleet, rec, new, str(e))
        notify(fleet, "TictactoeChangeRefused", "an upgrade was stopped and undone: %s"
               % str(e).splitlines()[0], change="upgrade", build=str(new))
        raise Failure("stopped, every replica is back on %s: %s" % (label(fleet, current), e))
    went_live(fleet, rec, new)
    print("every replica on %s; last known good %s" % (label(fleet, new), label(fleet, current)))


def rollback(fleet, name=None):
    """Back to the last known good build, or to the kept good build `name`."""
    s = fleet.state
    rec = record(fleet)
    current = s["generation"]
    earlier = [g for g in rec["good"] if g != current]
    if name is not None:
        if not name.isdigit() or int(name) not in earlier:
            raise Failure("no good build %s is kept to go back to; kept: %s"
                          % (name, ", ".join(map(str, earlier)) or "none"))
        target = int(name)
    elif not earlier:
        raise Failure("no good build before %s is kept" % label(fleet, current))
    else:
        target = earlier[-1]
    roll(fleet, target, back_to=current)
    rec["good"] = rec["good"][:rec["good"].index(target) + 1]  # what it went back from is not
    prune(fleet, rec)
    print("every replica back on %s; last known good: %s" % (
        label(fleet, target), label(fleet, rec["last_good"]) if rec["last_good"] else "none"))


def roll(fleet, generation, back_to):
    """Every replica onto build `generation`, one at a time, each drained at the front, replaced,
    asked the golden set from the front's host and given questions again only once it answers
    them all. On a failure the replicas replaced so far go back to build `back_to`, and it
    raises."""
    s = fleet.state
    replaced, leaving = [], []
    try:
        for r in s["replicas"]:
            replaced.append(r)
            try:
                replace(fleet, r, generation, leaving)
            except Failure as e:
                for done in reversed(replaced):
                    replace(fleet, done, back_to, leaving)
                raise e
    finally:
        for proc in leaving:
            end(proc)
    s["generation"] = generation
    fleet.save()


def replace(fleet, r, generation, leaving):
    """Replica r onto build `generation`; its former process is added to `leaving`, still
    ending."""
    i = r["index"]
    drain(fleet, i)
    # On SIGTERM the bot closes its listener at once and then lets what it holds finish for up
    # to 1 s, which the front's idle connections to it take whole: the new process starts as
    # soon as the port is free, and the former one is waited for once the roll is over.
    signal_proc(r["proc"], signal.SIGTERM)
    signal_proc(r["proc"], signal.SIGCONT)  # should it be stopped
    leaving.append(r["proc"])
    r["generation"] = generation
    start_replica(fleet, r)
    # The front's own checks went on while the replica was drained.
    if not wait(lambda: ask_from(fleet.front_ns, r["address"], PORT), 5):
        raise Failure("replica %d does not answer on %s" % (i, label(fleet, generation)))
    check_replica(fleet, r)
    set_state(fleet, i, "ready")
    if not wait_up(fleet, [i], 10):
        raise Failure("replica %d does not pass its health check on %s: %s"
                      % (i, label(fleet, generation), front_view(fleet).get(i)))
    print("replica %d on %s: pid %d" % (i, label(fleet, generation), r["proc"]["pid"]),
          flush=True)


def drain(fleet, i):
    """No new questions for slot i; returns once it has none in flight (or after 2 s)."""
    set_state(fleet, i, "drain")
    wait(lambda: front_view(fleet).get(i, ("", 0))[1] == 0, 2)


def ask_from(ns, address, port):
    """`ask`, from network namespace `ns`."""
    return first_wrong_from(ns, address, port, questions=1) is None
