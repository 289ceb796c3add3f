"""Processes of scripts/fleet, each known by its PID and start time ({"pid", "start"}), so that
a PID that another process has taken since is never signalled."""

import os
import random
import signal
import socket
import subprocess
import time


class Failure(Exception):
    """A step of the fleet that did not work, with what to tell the user."""


def start_time(pid):
    """The start time of process `pid`; None once it is gone or a zombie. A process whose main
    thread has ended is still there, holding its sockets, while any other thread of it runs."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        threads = os.listdir("/proc/%d/task" % pid)
    except (OSError, IndexError):
        return None
    for tid in threads:
        try:
            with open("/proc/%d/task/%s/stat" % (pid, tid)) as f:
                if f.read().rsplit(")", 1)[1].split()[0] != "Z":
                    return int(fields[19])
        except (OSError, IndexError):
            pass
    return None


def alive(proc):
    return bool(proc) and start_time(proc["pid"]) == proc["start"]


def process_state(proc):
    if not alive(proc):
        return "dead"
    with open("/proc/%d/stat" % proc["pid"]) as f:
        return "stopped" if f.read().rsplit(")", 1)[1].split()[0] == "T" else "running"


def signal_proc(proc, sig):
    if alive(proc):
        try:
            os.kill(proc["pid"], sig)
        except ProcessLookupError:
            pass


def end(proc, seconds=3):
    """SIGTERM (and SIGCONT, should it be stopped), then SIGKILL when it outlives `seconds`."""
    if not alive(proc):
        return
    signal_proc(proc, signal.SIGTERM)
    signal_proc(proc, signal.SIGCONT)
    if not wait(lambda: not alive(proc), seconds):
        signal_proc(proc, signal.SIGKILL)
        wait(lambda: not alive(proc), seconds)


def end_group(proc, seconds=3):
    """Ends the session that `proc` leads (it was started as its leader): SIGTERM, then SIGKILL."""
    if not proc:
        return
    for sig in (signal.SIGTERM, signal.SIGKILL):
        if not group_members(proc["pid"]):
            return
        try:
            os.killpg(proc["pid"], sig)
        except (ProcessLookupError, PermissionError):
            return
        if wait(lambda: not group_members(proc["pid"]), seconds):
            return


def group_members(pgid):
    """The live (not zombie) processes of process group `pgid`."""
    out = []
    for name in os.listdir("/proc"):
        if name.isdigit():
            try:
                with open("/proc/%s/stat" % name) as f:
                    fields = f.read().rsplit(")", 1)[1].split()
            except (OSError, IndexError):
                continue
            if fields[0] != "Z" and int(fields[2]) == pgid:
                out.append(int(name))
    return out


# A log of the fleet's that is past this when its process starts is moved to LOG.1 first; the
# replicas' logs are held to it while they run too (scripts/fleet_logs.py). The tests set it
# lower ($TICTACTOE_FLEET_LOG_BYTES).
LOG_BOUND = int(os.environ.get("TICTACTOE_FLEET_LOG_BYTES") or 16 << 20)


def spawn(args, log, **kw):
    bound_log(log)
    with open(log, "ab") as err:
        p = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=err, stderr=err,
                             start_new_session=True, **kw)
    for _ in range(100):  # the start time is readable once the child exists
        s = start_time(p.pid)
        if s is not None:
            return {"pid": p.pid, "start": s}
        if p.poll() is not None:
            break
        time.sleep(0.01)
    raise Failure("%s exited at once: %s" % (args[-1], tail(log)))


def bound_log(log):
    try:
        if os.path.getsize(log) > LOG_BOUND:
            os.replace(log, log + ".1")
    except OSError:
        pass  # none yet


def set_aside(logs):
    """Moves each of `logs` to LOG.1 (replacing the one there): what one run of the fleet wrote
    stays apart from what the next one writes."""
    for log in logs:
        try:
            os.replace(log, log + ".1")
        except OSError:
            pass


def wait(condition, seconds, step=0.02):
    deadline = time.monotonic() + seconds
    while True:
        if condition():
            return True
        if time.monotonic() >= deadline:
            return False
        time.sleep(step)


def tail(path, n=1500):
    try:
        with open(path, errors="replace") as f:
            return f.read()[-n:].strip() or "(nothing logged)"
    except OSError:
        return "(no log)"


def read_pid(path):
    try:
        with open(path) as f:
            return int(f.read().strip())
    except (OSError, ValueError):
        return None


def listen_port():
    """A port on 127.0.0.1 that nothing listens on, for a server started next. It is taken below
    the kernel's range of ephemeral ports (ip_local_port_range): a port of that range can be given
    to the local end of any connection made between the choice and the server's bind (the fleet's
    own clients make thousands), and the bind then fails with "address already in use"."""
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low = int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        low = 32768
    for _ in range(100):
        port = random.randrange(10000, low) if low > 11000 else 0
        with socket.socket() as s:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
            return s.getsockname()[1]
    raise Failure("no free port below %d on 127.0.0.1" % low)
