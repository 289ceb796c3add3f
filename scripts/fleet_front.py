"""The front of scripts/fleet: HAProxy in master-worker mode on this machine's loopback, reaching
the replicas from the front's namespace (`namespace` on each server line), so that it binds its
own ports and reloads as it would on a host of its own.

Its configuration is deploy/haproxy/tictactoe-bot.cfg with this fleet's ports, files and server
slots put in: SLOTS server lines, r1 to rSLOTS, each at its replica's fixed address, those past
the replica count `disabled`. `scale` fills and empties slots on the admin socket, without a
reload.

Every function that takes `fleet` takes scripts/fleet's Fleet: its names, state and folder."""

import os
import re
import signal
import socket
import subprocess

from fleet_network import replica_address
from fleet_processes import Failure, alive, end, signal_proc, spawn, tail, wait

PORT = 5000  # the replicas'
BACKEND = "tictactoe_bot"
MIN_SLOTS = 32


def slots_for(n):
    return max(MIN_SLOTS, n)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def front_config(fleet):
    """The front's configuration for the fleet's state, as text."""
    s = fleet.state
    with open(fleet.a.config) as f:
        conf = f.read()
    replace = [
        (r"^ *log /dev/log local0\n", "    log %s local0 info\n" % fleet.path("log.sock")),
        (r"^ *chroot .*\n", ""),
        (r"^ *user haproxy\n", ""),
        (r"^ *group haproxy\n", ""),
        (r"^( *stats socket )\S+( .*)\n", r"\g<1>%s\g<2>\n" % fleet.path("admin.sock")),
        (r"^( *server-state-file )\S+\n", r"\g<1>%s\n" % fleet.path("server-state")),
        (r"^( *bind ):80\n", r"\g<1>127.0.0.1:%d\n" % s["port"]),
        (r"^( *bind )127\.0\.0\.1:8404\n", r"\g<1>127.0.0.1:%d\n" % s["admin_port"]),
        # The front shares this machine's CPUs with the replicas and the clients: with a thread
        # per CPU (HAProxy's default, right on a host of its own) its threads wait for them, and
        # the clients' p99 on 2 CPUs was 10 ms instead of 2 to 3.
        (r"^global\n", "global\n    nbthread 1\n"),
    ]
    for pattern, new in replace:
        conf, count = re.subn(pattern, new, conf, flags=re.M)
        if count != 1:
            raise Failure("%s has no single line matching %r" % (fleet.a.config, pattern))
    if not re.search(r"^ *server .*\n", conf, flags=re.M):
        raise Failure("%s has no server line" % fleet.a.config)
    n = len(s["replicas"])
    lines = "".join("    server r%d %s:%d namespace %s%s\n"
                    % (i, replica_address(i), PORT, fleet.front_ns, "" if i <= n else " disabled")
                    for i in range(1, s["slots"] + 1))
    conf = re.sub(r"^ *server .*\n", "", conf, flags=re.M)
    return conf.rstrip("\n") + "\n" + lines


def checked_config(fleet):
    """Writes the configuration to haproxy.cfg once `haproxy -c` accepts it; raises otherwise,
    leaving the file the running front was started with as it was."""
    path = fleet.path("haproxy.cfg")
    with open(path + ".new", "w") as f:
        f.write(front_config(fleet))
    checked = subprocess.run([fleet.a.haproxy, "-c", "-f", path + ".new"],
                             capture_output=True, text=True, timeout=30)
    if checked.returncode != 0:
        os.remove(path + ".new")
        said = checked.stderr + checked.stdout
        raise Failure("the front's configuration is refused, nothing changed:\n" + "\n".join(
            line for line in said.splitlines() if "[ALERT]" in line or "[WARNING]" in line))
    os.replace(path + ".new", path)
    return path


def start_front(fleet):
    """A new front. The servers' states it would load are those of the last reload of a front
    that has died since: it starts from its configuration instead."""
    try:
        os.remove(fleet.path("server-state"))
    except FileNotFoundError:
        pass
    config = checked_config(fleet)
    fleet.state["front"] = spawn([fleet.a.haproxy, "-W", "-db", "-f", config],
                                 fleet.path("haproxy-master.log"))
    fleet.save()
    if not wait(lambda: worker(fleet) or not alive(fleet.state["front"]), 10):
        raise Failure("the front did not start: " + tail(fleet.path("haproxy-master.log")))


def reload_front(fleet):
    """A new worker on a checked configuration, with the servers' states carried over; the old
    worker finishes its questions and ends. Returns the new worker's PID."""
    old = worker(fleet)
    checked_config(fleet)
    save_server_state(fleet)
    signal_proc(fleet.state["front"], signal.SIGUSR2)
    if not wait(lambda: worker(fleet) not in (None, old), 10):
        raise Failure("the front did not reload: " + tail(fleet.path("haproxy-master.log")))
    return worker(fleet)


def save_server_state(fleet):
    with open(fleet.path("server-state.new"), "w") as f:
        f.write(admin(fleet, "show servers state %s" % BACKEND))
    os.replace(fleet.path("server-state.new"), fleet.path("server-state"))


def stop_front(fleet):
    end(fleet.state.get("front"), seconds=5)


def worker(fleet):
    """The PID of the worker that answers on the admin socket; None when none does."""
    try:
        info = admin(fleet, "show info")
    except OSError:
        return None
    found = re.search(r"^Pid: (\d+)$", info, flags=re.M)
    return int(found.group(1)) if found else None


def admin(fleet, command):
    """One command on the front's admin socket; its answer."""
    with socket.socket(socket.AF_UNIX) as s:
        s.settimeout(2)
        s.connect(fleet.path("admin.sock"))
        s.sendall(command.encode() + b"\n")
        out = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                return out.decode()
            out += chunk


def set_state(fleet, index, state):
    out = admin(fleet, "set server %s/r%d state %s" % (BACKEND, index, state)).strip()
    if out:
        raise Failure("the front refused `set server r%d state %s`: %s" % (index, state, out))


def front_view(fleet):
    """{slot index: (status, current sessions)} as the front sees its servers."""
    try:
        lines = admin(fleet, "show stat").splitlines()
    except OSError:
        return {}
    if not lines:
        return {}
    head = lines[0].lstrip("# ").split(",")
    view = {}
    for line in lines[1:]:
        row = dict(zip(head, line.split(",")))
        if row.get("pxname") == BACKEND and re.fullmatch(r"r\d+", row.get("svname", "")):
            view[int(row["svname"][1:])] = (row["status"], int(row["scur"] or 0))
    return view


def wait_up(fleet, indices, seconds):
    return wait(lambda: all(front_view(fleet).get(i, ("",))[0] == "UP" for i in indices), seconds)
