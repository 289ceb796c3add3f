"""The front of scripts/fleet: HAProxy in master-worker mode, run in the front's namespace (whose
address on the switch is the one the replicas see) and serving clients on this machine's
loopback. Its two listening sockets (clients, and the admin frontend) are made here on
127.0.0.1 and handed to the master (`bind fd@N`), which keeps them through every reload as it
keeps sockets it bound itself.

The front does not reach the replicas with `namespace` on the server lines: HAProxy 2.6 closes
the namespaces' descriptors when a worker starts to stop, so after a reload the old worker could
open no connection to a replica (setns() fails with EBADF, "Cannot get a server socket"), and the
questions it still had to answer on kept client connections were answered 503.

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


def front_config(fleet, inherited=True):
    """The front's configuration for the fleet's state, as text. The frontends bind the
    descriptors the master inherited; with `inherited` false, the addresses those descriptors
    listen on instead (for `haproxy -c`, which has none of them). Each line of the operator's
    file stays on its line (a line the fleet drops becomes a comment), and what the fleet adds
    comes after the last one, so that what HAProxy says of a line is said of the operator's."""
    s = fleet.state
    if inherited:
        front_bind, admin_bind = ("fd@%d" % fd for fd in s["front_fds"])
    else:
        front_bind, admin_bind = ("127.0.0.1:%d" % s[name] for name in ("port", "admin_port"))
    with open(fleet.a.config) as f:
        conf = f.read()
    replace = [
        (r"^ *log /dev/log local0\n", "    log %s local0 info\n" % fleet.path("log.sock")),
        (r"^( *chroot .*\n)", r"# \g<1>"),
        (r"^( *user haproxy\n)", r"# \g<1>"),
        (r"^( *group haproxy\n)", r"# \g<1>"),
        (r"^( *stats socket )\S+( .*)\n", r"\g<1>%s\g<2>\n" % fleet.path("admin.sock")),
        (r"^( *server-state-file )\S+\n", r"\g<1>%s\n" % fleet.path("server-state")),
        (r"^( *bind ):80\n", r"\g<1>%s\n" % front_bind),
        (r"^( *bind )127\.0\.0\.1:8404\n", r"\g<1>%s\n" % admin_bind),
    ]
    for pattern, new in replace:
        conf, count = re.subn(pattern, new, conf, flags=re.M)
        if count != 1:
            raise Failure("%s has no single line matching %r" % (fleet.a.config, pattern))
    if not re.search(r"^ *server .*\n", conf, flags=re.M):
        raise Failure("%s has no server line" % fleet.a.config)
    n = len(s["replicas"])
    lines = "".join("    server r%d %s:%d%s\n"
                    % (i, replica_address(i), PORT, "" if i <= n else " disabled")
                    for i in range(1, s["slots"] + 1))
    conf = re.sub(r"^( *server .*\n)", r"# \g<1>", conf, flags=re.M)
    # The front shares this machine's CPUs with the replicas and the clients: with a thread per
    # CPU (HAProxy's default, right on a host of its own) its threads wait for them, and the
    # clients' p99 with them (docs/fleet.md has the figures).
    return conf.rstrip("\n") + "\n" + lines + "global\n    nbthread 1\n"


def checked_config(fleet):
    """Writes the configuration to haproxy.cfg once `haproxy -c` accepts it (with the listeners'
    addresses in place of their descriptors); raises otherwise, leaving the file the running
    front was started with as it was."""
    path = fleet.path("haproxy.cfg")
    with open(path + ".check", "w") as f:
        f.write(front_config(fleet, inherited=False))
    checked = subprocess.run([fleet.a.haproxy, "-c", "-f", path + ".check"],
                             capture_output=True, text=True, timeout=30)
    os.remove(path + ".check")
    if checked.returncode != 0:
        said = operators_lines(fleet, path + ".check", checked.stderr + checked.stdout)
        raise Failure("the front's configuration is refused, nothing changed:\n" + "\n".join(
            line for line in said.splitlines() if "[ALERT]" in line or "[WARNING]" in line))
    with open(path + ".new", "w") as f:
        f.write(front_config(fleet))
    os.replace(path + ".new", path)
    return path


def operators_lines(fleet, checked, said):
    """HAProxy's words on the file `checked` (front_config's text) said of the operator's file:
    its lines are the operator's up to the last one, the fleet's own after it."""
    with open(fleet.a.config) as f:
        last = f.read().rstrip("\n").count("\n") + 1

    def where(m):
        line = int(m.group(1))
        if line <= last:
            return "%s:%d" % (fleet.a.config, line)
        return "the server slots and settings that scripts/fleet adds, line %d" % (line - last)

    said = re.sub(re.escape(checked) + r":(\d+)", where, said)
    return said.replace(checked, fleet.a.config)


def start_front(fleet):
    """A new front. The servers' states it would load are those of the last reload of a front
    that has died since: it starts from its configuration instead."""
    try:
        os.remove(fleet.path("server-state"))
    except FileNotFoundError:
        pass
    listeners = [listening_socket(fleet.state[name]) for name in ("port", "admin_port")]
    try:
        fleet.state["front_fds"] = [sock.fileno() for sock in listeners]
        config = checked_config(fleet)
        fleet.state["front"] = spawn(["ip", "netns", "exec", fleet.front_ns, fleet.a.haproxy,
                                      "-W", "-db", "-f", config],
                                     fleet.path("haproxy-master.log"),
                                     pass_fds=fleet.state["front_fds"])
        fleet.save()
    finally:
        for sock in listeners:  # the master has its own copies
            sock.close()
    if not wait(lambda: worker(fleet) or not alive(fleet.state["front"]), 10):
        raise Failure("the front did not start: " + tail(fleet.path("haproxy-master.log")))


def listening_socket(port):
    """A socket listening on 127.0.0.1:port, for the front to inherit. The backlog is what the
    kernel allows (net.core.somaxconn): connections past the frontend's maxconn wait there."""
    sock = socket.socket()
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        sock.bind(("127.0.0.1", port))
        sock.listen(65535)
        sock.set_inheritable(True)
    except OSError as e:
        sock.close()
        raise Failure("the front cannot listen on 127.0.0.1:%d: %s" % (port, e))
    return sock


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
