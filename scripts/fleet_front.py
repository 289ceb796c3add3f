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
import errno
import os
import re
import shutil
import signal
import socket
import subprocess
import sys

from fleet_network import (SHARED_ADDRESS, add_pair_hosts, client_ns, replica_address,
                           second_front_ns)
from fleet_processes import (LOG_BOUND, Failure, alive, end, listen_port as free_port,
                             process_state, signal_proc, spawn, start_time, tail, wait)

PORT = 5000  # the replicas'
DEPLOY = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "deploy")
BACKEND = "tictactoe_bot"
MIN_SLOTS = 32
# The listeners' descriptors in every master: clients, admin frontend.
FRONT_FDS = (20, 21)
SYS_PIDFD_OPEN, SYS_PIDFD_GETFD = 434, 438  # x86-64 and arm64 alike


def slots_for(n):
    return max(MIN_SLOTS, n)


def front_file(fleet, name, second=False):
    """The path of one of the front's files; of the second front's, with `second` (a 2 before
    the name's first dot: admin2.sock)."""
    if second:
        stem, dot, rest = name.partition(".")
        name = stem + "2" + dot + rest
    return fleet.path(name)


def front_config(fleet, inherited=True, second=False):
    """The front's configuration for the fleet's state, as text. The frontends bind the
    descriptors the master inherited; with `inherited` false, the addresses those descriptors
    listen on instead (for `haproxy -c`, which has none of them). Each line of the operator's
    file stays on its line (a line the fleet drops becomes a comment), and what the fleet adds
    comes after the last one, so that what HAProxy says of a line is said of the operator's.
    With a second front (`pair`), both also listen on port 80 of their own hosts, where the
    shared address is; the second front listens there alone, and has its admin frontend on its
    own host's loopback."""
    s = fleet.state
    if second:
        front_bind, admin_bind = ":80", "127.0.0.1:8404"
    elif inherited:
        front_bind, admin_bind = ("fd@%d" % fd for fd in s["front_fds"])
    else:
        front_bind, admin_bind = ("127.0.0.1:%d" % s[name] for name in ("port", "admin_port"))
    if s.get("pair") and not second and inherited:
        front_bind += ",:80"  # on the same line: the operator's lines keep their numbers
    with open(fleet.a.config) as f:
        conf = f.read()
    replace = [
        (r"^ *log /dev/log local0\n", "    log %s local0 info\n" % fleet.path("log.sock")),
        (r"^( *chroot .*\n)", r"# \g<1>"),
        (r"^( *user haproxy\n)", r"# \g<1>"),
        (r"^( *group haproxy\n)", r"# \g<1>"),
        (r"^( *stats socket )\S+( .*)\n",
         r"\g<1>%s\g<2>\n" % front_file(fleet, "admin.sock", second)),
        (r"^( *server-state-file )\S+\n",
         r"\g<1>%s\n" % front_file(fleet, "server-state", second)),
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


def checked_config(fleet, second=False):
    """Writes the configuration to haproxy.cfg once `haproxy -c` accepts it (with the listeners'
    addresses in place of their descriptors); raises otherwise, leaving the file the running
    front was started with as it was."""
    path = front_file(fleet, "haproxy.cfg", second)
    with open(path + ".check", "w") as f:
        f.write(front_config(fleet, inherited=False, second=second))
    checked = subprocess.run([fleet.a.haproxy, "-c", "-f", path + ".check"],
                             capture_output=True, text=True, timeout=30)
    os.remove(path + ".check")
    if checked.returncode != 0:
        said = operators_lines(fleet, path + ".check", checked.stderr + checked.stdout)
        raise Failure("the front's configuration is refused, nothing changed:\n" + "\n".join(
            line for line in said.splitlines() if "[ALERT]" in line or "[WARNING]" in line))
    with open(path + ".new", "w") as f:
        f.write(front_config(fleet, second=second))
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


def start_front(fleet, second=False):
    """A new front under a supervisor of its own. On a fleet's first `up` it starts from its
    configuration. Started again by `up` after it died, it loads the servers' states of its last
    reload, as a master its supervisor starts again does: a replica the operator drained (or put
    in maintenance) before that reload stays so through a crash of the front and `up`. The
    second front binds its own listeners in its host, as a front on a host of its own does."""
    if not fleet.state.get("ports") or second:
        try:
            os.remove(front_file(fleet, "server-state", second))
        except FileNotFoundError:
            pass
    # A supervisor that was killed leaves its master running, on the listeners: it goes first,
    # and its workers with it.
    stray = master(fleet, second)
    if stray and stray["pid"] != os.getpid():
        end(stray, seconds=5)
    names = () if second else ("port", "admin_port")
    listeners = [listening_socket(fleet.state[name]) for name in names]
    try:
        held = [sock.fileno() for sock in listeners]
        if not second:
            fleet.state["front_fds"] = list(FRONT_FDS)
        config = checked_config(fleet, second)
        conf = front_file(fleet, "supervisord.conf", second)
        with open(conf, "w") as f:
            f.write(supervisor_config(fleet, config, held, second))
        proc = spawn(["supervisord", "-n", "-c", conf],
                     front_file(fleet, "supervisord.out", second), pass_fds=held)
        if second:
            fleet.state["pair"]["front"] = proc
        else:
            fleet.state["front"] = proc
        fleet.save()
    finally:
        for sock in listeners:  # the supervisor has its own copies
            sock.close()
    if not wait(lambda: worker(fleet, second) or not alive(proc), 10):
        raise Failure("the front did not start: "
                      + tail(front_file(fleet, "haproxy-master.log", second)))


def supervisor_config(fleet, config, held, second=False):
    """supervisord's configuration: one program, the front's master. `startsecs=1` with
    `startretries=3`: a master that exits within a second of its start (a configuration it
    cannot load) is tried three times more, then given up, rather than started again forever;
    one that ran longer is started again at once, every time."""
    ns = second_front_ns(fleet) if second else fleet.front_ns
    launch = [sys.executable, "-B", os.path.abspath(__file__), "launch", ns,
              ",".join(map(str, held)) or "-", fleet.a.haproxy, "-W", "-db", "-p",
              front_file(fleet, "haproxy.pid", second), "-f", config]
    name = lambda file: front_file(fleet, file, second)
    return """[supervisord]
nodaemon=true
logfile=%(log)s
logfile_maxbytes=1MB
logfile_backups=1
pidfile=%(pid)s
childlogdir=%(dir)s

[unix_http_server]
file=%(sock)s
chmod=0700

[rpcinterface:supervisor]
supervisor.rpcinterface_factory = supervisor.rpcinterface:make_main_rpcinterface

[supervisorctl]
serverurl=unix://%(sock)s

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
stdout_logfile=%(master_log)s
stdout_logfile_maxbytes=1MB
stdout_logfile_backups=1

# Each exit of the front that supervisord was not asked for is an alert (scripts/fleet_restarts.py).
[eventlistener:alerts]
command=%(listener)s
events=PROCESS_STATE_EXITED,PROCESS_STATE_FATAL
stdout_logfile=NONE
stderr_logfile=%(listener_log)s
stderr_logfile_maxbytes=1MB
stderr_logfile_backups=1

%(logs)s
# supervisord looks at its children when one of them writes, or else once a second: it sees an
# exit (its pipes' end) at once, but starts the process again only on its next look, a second
# later. A line from `free` ten times a second makes that a tenth of a second.
[program:tick]
command=free -s 0.1
autorestart=true
stdout_logfile=NONE
stderr_logfile=NONE
""" % {"dir": fleet.dir, "command": " ".join(launch), "log": name("supervisord.log"),
       "pid": name("supervisord.pid"), "sock": name("supervisor.sock"),
       "master_log": name("haproxy-master.log"),
       "listener": "%s -B %s http://127.0.0.1:%d front" % (
           sys.executable, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                        "fleet_restarts.py"), fleet.state["alertmanager_port"]),
       "listener_log": name("restarts.log"),
       "logs": "" if second else LOGS % (
           sys.executable, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                        "fleet_logs.py"), LOG_BOUND, fleet.path("replica*.log"),
           fleet.path("logs.log"))}


# Every 5 s the replicas' logs past LOG_BOUND are copied aside and emptied.
LOGS = """[eventlistener:logs]
command=%s -B %s %d '%s'
events=TICK_5
stdout_logfile=NONE
stderr_logfile=%s
stderr_logfile_maxbytes=1MB
stderr_logfile_backups=1
"""


def launch(ns, held, command):
    """Run by the supervisor: copies the listening sockets the supervisor holds (its descriptors
    `held`) onto FRONT_FDS and becomes the front's master in namespace `ns`."""
    libc = ctypes.CDLL(None, use_errno=True)
    pidfd = libc.syscall(SYS_PIDFD_OPEN, os.getppid(), 0)
    if pidfd < 0:
        sys.exit("launch: pidfd_open: %s" % os.strerror(ctypes.get_errno()))
    for theirs, ours in zip(held, FRONT_FDS):  # none for the second front
        fd = libc.syscall(SYS_PIDFD_GETFD, pidfd, theirs, 0)
        if fd < 0:
            sys.exit("launch: pidfd_getfd(%d): %s" % (theirs, os.strerror(ctypes.get_errno())))
        os.dup2(fd, ours)  # without close-on-exec: the master inherits it
        os.close(fd)
    os.close(pidfd)
    os.execvp("ip", ["ip", "netns", "exec", ns] + command)


def master(fleet, second=False):
    """The front's master now ({"pid", "start"}), from its PID file; None when none runs."""
    try:
        with open(front_file(fleet, "haproxy.pid", second)) as f:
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
        # The workers of a master that was just ended may hold the port a moment longer.
        if not wait(lambda: bound(sock, port), 5):
            sock.bind(("127.0.0.1", port))  # to raise what stops it
        sock.listen(65535)
        sock.set_inheritable(True)
    except OSError as e:
        sock.close()
        raise Failure("the front cannot listen on 127.0.0.1:%d: %s" % (port, e))
    return sock


def bound(sock, port):
    """Binds `sock` to 127.0.0.1:port; whether it is bound."""
    try:
        sock.bind(("127.0.0.1", port))
    except OSError as e:
        return e.errno == errno.EINVAL  # bound already, by an earlier try
    return True


def reload_front(fleet):
    """A new worker on a checked configuration, with the servers' states carried over; the old
    worker finishes its questions and ends. With a second front, it is reloaded too. Returns the
    new worker's PID (the first front's)."""
    for second in fronts(fleet):
        reload_one(fleet, second)
    return worker(fleet)


def reload_second(fleet):
    """Reloads the second front, where there is one, on the configuration the first one took."""
    if fleet.state.get("pair"):
        reload_one(fleet, True)


def reload_one(fleet, second):
    """Reloads the first front, or with `second` the second, and waits for its new worker."""
    old = worker(fleet, second)
    checked_config(fleet, second)
    save_server_state(fleet, second)
    signal_proc(master(fleet, second), signal.SIGUSR2)
    if not wait(lambda: worker(fleet, second) not in (None, old), 10):
        raise Failure("the %s front did not reload: " % ("second" if second else "first")
                      + tail(front_file(fleet, "haproxy-master.log", second)))


def fronts(fleet):
    """[second?] for each front that the fleet has."""
    return [False, True] if fleet.state.get("pair") else [False]


def save_server_state(fleet, second=False):
    path = front_file(fleet, "server-state", second)
    with open(path + ".new", "w") as f:
        f.write(admin(fleet, "show servers state %s" % BACKEND, second))
    os.replace(path + ".new", path)


def stop_front(fleet):
    end(fleet.state.get("front"), seconds=5)


def worker(fleet, second=False):
    """The PID of the worker that answers on the admin socket; None when none does."""
    try:
        info = admin(fleet, "show info", second)
    except OSError:
        return None
    found = re.search(r"^Pid: (\d+)$", info, flags=re.M)
    return int(found.group(1)) if found else None


def admin(fleet, command, second=False):
    """One command on the front's admin socket; its answer."""
    with socket.socket(socket.AF_UNIX) as s:
        s.settimeout(2)
        s.connect(front_file(fleet, "admin.sock", second))
        s.sendall(command.encode() + b"\n")
        out = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                return out.decode()
            out += chunk


def set_state(fleet, index, state):
    """Sets slot `index`'s state on every front."""
    for second in fronts(fleet):
        out = admin(fleet, "set server %s/r%d state %s" % (BACKEND, index, state), second)
        if out.strip():
            raise Failure("the front refused `set server r%d state %s`: %s"
                          % (index, state, out.strip()))


def front_view(fleet, second=False):
    """{slot index: (status, current sessions)} as the front sees its servers."""
    try:
        lines = admin(fleet, "show stat", second).splitlines()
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


def wait_up(fleet, indices, seconds, second=False):
    """Whether every slot of `indices` passes its checks within `seconds`: UP, or DRAIN (passing,
    and drained by the operator)."""
    return wait(lambda: all(front_view(fleet, second).get(i, ("",))[0] in ("UP", "DRAIN")
                            for i in indices), seconds)


# The second front (`pair`): a front like the first on a host of its own, and keepalived on both
# hosts holding the shared address by VRRP (deploy/keepalived/keepalived.conf). The first front
# has the higher priority: it takes the address at the start and holds it while it lives; without
# preemption, the address then stays on the second front until that one fails.

VRRP_ROUTER = 77  # one VRRP group on each fleet's switch, which no other fleet's frames reach
# Adverts every 100 ms (VRRP version 3 counts in centiseconds): the backup takes the address
# over 3 adverts and a skew after the last one it heard, about 0.36 s at priority 100.
ADVERT_INTERVAL = 0.1


def start_pair(fleet):
    s = fleet.state
    for tool in ("keepalived", "curl", "nsenter"):
        if not shutil.which(tool):
            raise Failure("%s is missing: scripts/setup --test installs it" % tool)
    if s.get("pair"):
        raise Failure("the fleet in %s has its second front already" % fleet.dir)
    s["pair"] = {"front": None, "keepalived": []}
    fleet.save()
    add_pair_hosts(fleet)
    start_front(fleet, second=True)
    live = [r["index"] for r in s["replicas"] if alive(r["proc"])]
    if not wait_up(fleet, live, 10, second=True):
        raise Failure("the second front does not see the replicas: %s"
                      % front_view(fleet, second=True))
    reload_front(fleet)  # the first front listens on its host's port 80 too
    # The first front's keepalived alone first: it takes the address, and the second one, which
    # does not preempt, finds it held.
    for second in (False, True):
        s["pair"]["keepalived"].append(start_keepalived(fleet, second))
        fleet.save()
        if not wait(lambda: holds_shared_address(fleet, fleet.front_ns), 5):
            raise Failure("the first front did not take the shared address: "
                          + tail(fleet.path("keepalived.log")))
    if not wait(lambda: ask_in(client_ns(fleet), SHARED_ADDRESS, 80), 5):
        raise Failure("no answer on the shared address %s:80 from the clients' host"
                      % SHARED_ADDRESS)


def start_keepalived(fleet, second):
    name = lambda file: front_file(fleet, file, second)
    with open(name("keepalived.conf"), "w") as f:
        f.write(keepalived_config(fleet, second))
    ns = second_front_ns(fleet) if second else fleet.front_ns
    return spawn(["ip", "netns", "exec", ns, "keepalived", "--dont-fork", "--log-console",
                  "--log-detail", "--no-syslog", "--vrrp", "-f", name("keepalived.conf"),
                  "-p", name("keepalived.pid"), "-r", name("keepalived-vrrp.pid")],
                 name("keepalived.log"))


def keepalived_config(fleet, second):
    with open(os.path.join(DEPLOY, "keepalived", "keepalived.conf")) as f:
        conf = f.read()
    replace = [
        (r"^( *router_id ).*\n", r"\g<1>%s\n" % (second_front_ns(fleet) if second
                                                 else fleet.front_ns)),
        (r"^( *script \"/usr/bin/pgrep -F )\S+\"\n",
         r'\g<1>%s"\n' % front_file(fleet, "haproxy.pid", second)),
        (r"^( *priority ).*\n", r"\g<1>%d\n" % (100 if second else 150)),
        (r"^( *interface ).*\n", r"\g<1>eth0\n"),
        (r"^( *virtual_router_id ).*\n", r"\g<1>%d\n" % VRRP_ROUTER),
        (r"^( *advert_int ).*\n", r"\g<1>%s\n" % ADVERT_INTERVAL),
        (r"^( *)\S+/\d+ dev \S+\n", r"\g<1>%s/24 dev eth0\n" % SHARED_ADDRESS),
        # The fleet's Alertmanager listens on this machine's loopback, outside the front's host:
        # the alert is sent from Alertmanager's own network namespace.
        (r"^( *notify_master ).*\n", r'\g<1>"/usr/bin/nsenter --net=/proc/%d/ns/net %s '
         r'http://127.0.0.1:%d %s"\n' % (fleet.state["alertmanager"]["pid"],
                                        os.path.join(DEPLOY, "keepalived", "takeover-alert"),
                                        fleet.state["alertmanager_port"],
                                        "front2" if second else "front1")),
    ]
    for pattern, new in replace:
        conf, count = re.subn(pattern, new, conf, flags=re.M)
        if count != 1:
            raise Failure("deploy/keepalived/keepalived.conf has no single line matching %r"
                          % pattern)
    return conf


def holds_shared_address(fleet, ns):
    out = subprocess.run(["ip", "-n", ns, "-o", "-4", "addr", "show", "dev", "eth0"],
                         capture_output=True, text=True, timeout=10).stdout
    return (" %s/" % SHARED_ADDRESS) in out


def pair_status(fleet):
    """A line on the second front and the shared address for `status`; None without a pair."""
    pair = fleet.state.get("pair")
    if not pair:
        return None
    holders = [name for name, ns in (("the first front", fleet.front_ns),
                                     ("the second front", second_front_ns(fleet)))
               if holds_shared_address(fleet, ns)]
    return ("second front (host %s) %s (worker %s); keepalived %s on the first, %s on the "
            "second; shared address %s:80 on %s"
            % (second_front_ns(fleet), process_state(pair.get("front")), worker(fleet, True),
               *(process_state(p) for p in (pair.get("keepalived", []) + [None, None])[:2]),
               SHARED_ADDRESS, " and ".join(holders) or "no front"))


def pair_procs(state):
    pair = state.get("pair") or {}
    return [p for p in [pair.get("front")] + pair.get("keepalived", []) if p]


def ask_in(ns, address, port):
    """True when the bot behind address:port answers "init" with its name, asked from network
    namespace `ns` (by a child process that enters it)."""
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            libc = ctypes.CDLL(None, use_errno=True)
            with open("/run/netns/" + ns) as f:
                if libc.setns(f.fileno(), 0x40000000) == 0:  # CLONE_NEWNET
                    with socket.create_connection((address, port), timeout=2) as c:
                        c.sendall(b"POST / HTTP/1.1\r\nHost: fleet\r\nConnection: close\r\n"
                                  b"Content-Length: 17\r\n\r\n{\"action\":\"init\"}")
                        out = b""
                        while chunk := c.recv(4096):
                            out += chunk
                    code = 0 if out.startswith(b"HTTP/1.1 200") and b'"name"' in out else 1
        except BaseException:
            pass
        finally:
            os._exit(code)
    return os.waitpid(pid, 0)[1] == 0


if __name__ == "__main__":
    if sys.argv[1:2] != ["launch"] or len(sys.argv) < 5:
        sys.exit("usage: fleet_front.py launch NAMESPACE FD,FD COMMAND...")
    launch(sys.argv[2], [int(fd) for fd in sys.argv[3].split(",") if fd != "-"], sys.argv[4:])
