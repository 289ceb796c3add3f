"""The front of scripts/fleet: HAProxy in master-worker mode, run in the front's namespace (whose
address on the switch is the one the replicas see) and serving clients on this machine's
loopback. Its two listening sockets (clients, and the admin frontend) are made here on
127.0.0.1 and handed to the master (`bind fd@N`), which keeps them through every reload as it
keeps sockets it bound itself.

The master is supervised by Debian's supervisord, as systemd's `Restart=` does in production: a
killed master, or a killed worker (the master then exits), is started again at once. supervisord
holds the two listening sockets for as long as it runs, and each master it starts takes copies
of them from it (`launch` below, with pidfd_getfd), so that while no front runs, new clients wait
in the sockets' queues instead of being refused.

The front does not reach the replicas with `namespace` on the server lines: HAProxy 2.6 closes
the namespaces' descriptors when a worker starts to stop, so after a reload the old worker could
open no connection to a replica (setns() fails with EBADF, "Cannot get a server socket"), and the
questions it still had to answer on kept client connections were answered 503.

Its configuration is deploy/haproxy/tictactoe-bot.cfg with this fleet's ports, files and server
slots put in: SLOTS server lines, r1 to rSLOTS, each at its replica's fixed address, those past
the replica count `disabled`. `scale` fills and empties slots on the admin socket, without a
reload.

Every function that takes `fleet` takes scripts/fleet's Fleet: its names, state and folder."""

import ctypes
import os
import re
import signal
import socket
import subprocess
import sys

from fleet_network import replica_address
from fleet_processes import Failure, alive, end, signal_proc, spawn, start_time, tail, wait

PORT = 5000  # the replicas'
BACKEND = "tictactoe_bot"
MIN_SLOTS = 32
# The listeners' descriptors in every master: clients, admin frontend.
FRONT_FDS = (20, 21)
SYS_PIDFD_OPEN, SYS_PIDFD_GETFD = 434, 438  # x86-64 and arm64 alike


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
    """A new front under a supervisor of its own. The servers' states it would load are those of
    the last reload of a front that has died since: it starts from its configuration instead. A
    master the supervisor starts again loads the states of the last reload, so a replica the
    operator drained stays drained through a crash of the front."""
    try:
        os.remove(fleet.path("server-state"))
    except FileNotFoundError:
        pass
    listeners = [listening_socket(fleet.state[name]) for name in ("port", "admin_port")]
    try:
        held = [sock.fileno() for sock in listeners]
        fleet.state["front_fds"] = list(FRONT_FDS)
        config = checked_config(fleet)
        conf = fleet.path("supervisord.conf")
        with open(conf, "w") as f:
            f.write(supervisor_config(fleet, config, held))
        fleet.state["front"] = spawn(["supervisord", "-n", "-c", conf],
                                     fleet.path("supervisord.out"), pass_fds=held)
        fleet.save()
    finally:
        for sock in listeners:  # the supervisor has its own copies
            sock.close()
    if not wait(lambda: worker(fleet) or not alive(fleet.state["front"]), 10):
        raise Failure("the front did not start: " + tail(fleet.path("haproxy-master.log")))


def supervisor_config(fleet, config, held):
    """supervisord's configuration: one program, the front's master. `startsecs=1` with
    `startretries=3`: a master that exits within a second of its start (a configuration it
    cannot load) is tried three times more, then given up, rather than started again forever;
    one that ran longer is started again at once, every time."""
    launch = [sys.executable, "-B", os.path.abspath(__file__), "launch", fleet.front_ns,
              ",".join(map(str, held)), fleet.a.haproxy, "-W", "-db", "-p",
              fleet.path("haproxy.pid"), "-f", config]
    return """[supervisord]
nodaemon=true
logfile=%(dir)s/supervisord.log
logfile_maxbytes=1MB
logfile_backups=1
pidfile=%(dir)s/supervisord.pid
childlogdir=%(dir)s

[unix_http_server]
file=%(dir)s/supervisor.sock
chmod=0700

[rpcinterface:supervisor]
supervisor.rpcinterface_factory = supervisor.rpcinterface:make_main_rpcinterface

[supervisorctl]
serverurl=unix://%(dir)s/supervisor.sock

[program:front]
command=%(command)s
autostart=true
autorestart=true
startsecs=1
startretries=3
stopsignal=TERM
stopwaitsecs=5
stopasgroup=true
redirect_stderr=true
stdout_logfile=%(dir)s/haproxy-master.log
stdout_logfile_maxbytes=1MB
stdout_logfile_backups=1

# supervisord looks at its children when one of them writes, or else once a second: it sees an
# exit (its pipes' end) at once, but starts the process again only on its next look, a second
# later. A line from `free` ten times a second makes that a tenth of a second.
[program:tick]
command=free -s 0.1
autorestart=true
stdout_logfile=NONE
""" % {"dir": fleet.dir, "command": " ".join(launch)}


def launch(ns, held, command):
    """Run by the supervisor: copies the listening sockets the supervisor holds (its descriptors
    `held`) onto FRONT_FDS and becomes the front's master in namespace `ns`."""
    libc = ctypes.CDLL(None, use_errno=True)
    pidfd = libc.syscall(SYS_PIDFD_OPEN, os.getppid(), 0)
    if pidfd < 0:
        sys.exit("launch: pidfd_open: %s" % os.strerror(ctypes.get_errno()))
    for theirs, ours in zip(held, FRONT_FDS):
        fd = libc.syscall(SYS_PIDFD_GETFD, pidfd, theirs, 0)
        if fd < 0:
            sys.exit("launch: pidfd_getfd(%d): %s" % (theirs, os.strerror(ctypes.get_errno())))
        os.dup2(fd, ours)  # without close-on-exec: the master inherits it
        os.close(fd)
    os.close(pidfd)
    os.execvp("ip", ["ip", "netns", "exec", ns] + command)


def master(fleet):
    """The front's master now ({"pid", "start"}), from its PID file; None when none runs."""
    try:
        with open(fleet.path("haproxy.pid")) as f:
            pid = int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        return None
    proc = {"pid": pid, "start": start_time(pid)}
    return proc if proc["start"] is not None else None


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
    signal_proc(master(fleet), signal.SIGUSR2)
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


if __name__ == "__main__":
    if sys.argv[1:2] != ["launch"] or len(sys.argv) < 5:
        sys.exit("usage: fleet_front.py launch NAMESPACE FD,FD COMMAND...")
    launch(sys.argv[2], [int(fd) for fd in sys.argv[3].split(",")], sys.argv[4:])
