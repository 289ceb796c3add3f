"""scripts/fleet and the HAProxy front, without faults:

  1. The script: `--help` says it needs root; commands on a folder with no fleet fail saying so;
     a missing or extra argument, or an unknown command, gets a usage line (exit 2);
     a failed `up` (a bot that exits at once) leaves no namespace, process or state behind.
  2. `up 3` prints the front's address first and returns once every replica is in; a second
     `up` on the same folder is refused; replica numbers out of range are refused.
  3. Every method reaches the bot through the front: each request of a table, asked of a bot on
     loopback and of the front, gets the same status and body from both, but where the bot
     closes the connection without an answer, which the front answers 502 (or closes as well).
  4. A burst of questions the bot closes takes no replica out: all stay in, and good questions
     are answered.
  5. The replicas' logs stay bounded while they run: the failure lines of many bad questions
     are moved aside once a log passes LOG_BYTES.
  6. `down` ends every process of the fleet, deletes its namespaces and frees the front's port.
"""

import os
import socket
import subprocess
import time

from deploy_support import Bot, arguments, can_connect, check, main
from fleet_support import BAD, Fleet, QUESTIONS, front_view, require_fleet

INIT = b'{"action":"init"}'
LOG_BYTES = 64 << 10  # the fleet's bound on a log, set low here (it is 16 MiB)
BAD_FOR_LOGS = 600  # at most 500 a second: the front lets one source open 1,000 a second


def raw(method, path, body=None):
    head = "%s %s HTTP/1.1\r\nHost: fleet\r\nConnection: close\r\n" % (method, path)
    if body is None:
        return head.encode() + b"\r\n"
    return head.encode() + b"Content-Type: application/json\r\nContent-Length: %d\r\n\r\n%s" % (
        len(body), body)


# (request, whether the bot answers it)
REQUESTS = [
    (raw("POST", "/", INIT), True),
    (raw("PUT", "/", INIT), True),
    (raw("PATCH", "/any/path", INIT), True),
    (raw("DELETE", "/", INIT), True),
    (raw("OPTIONS", "/", INIT), True),
    (raw("GET", "/", INIT), True),
    (raw("POST", "/", QUESTIONS[1][0]), True),
    (raw("GET", "/arena"), True),
    (raw("HEAD", "/arena"), True),
    (raw("GET", "/"), False),
    (raw("OPTIONS", "/"), False),
    (raw("HEAD", "/"), False),
    (raw("POST", "/", b'{"action":"in'), False),
    (raw("POST", "/", b"\xff\xfe"), False),
]


def exchange(port, request):
    """(status, body) of the answer to `request` on a fresh connection; (None, b"") when the
    connection is closed without one."""
    with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
        s.sendall(request)
        data = b""
        while True:
            try:
                chunk = s.recv(65536)
            except ConnectionResetError:
                break
            if not chunk:
                break
            data += chunk
    if not data:
        return None, b""
    head, _, body = data.partition(b"\r\n\r\n")
    if request.startswith(b"HEAD "):
        body = b""
    return int(head.split()[1]), body


def test():
    a = arguments("--instrumented")
    require_fleet(a)
    fleet = Fleet(a)
    os.environ["TICTACTOE_FLEET_LOG_BYTES"] = str(LOG_BYTES)  # for every scripts/fleet run

    code, out, err = fleet.run("--help")
    check(code == 0 and "root" in out, "--help does not say it needs root: %r" % out[:300])
    for command in (["status"], ["kill", "1"], ["delay", "20"], ["upgrade"]):
        code, out, err = fleet.run(*command)
        check(code != 0 and "no fleet" in err, "%s without a fleet: exit %d, %r"
              % (command, code, err))

    for command, usage in ((["kill"], "usage: scripts/fleet kill I"),
                           (["scale"], "usage: scripts/fleet scale N"),
                           (["status", "extra"], "usage: scripts/fleet status"),
                           (["frob"], "no command 'frob'")):
        code, out, err = fleet.run(*command)
        check(code == 2 and usage in err and "Traceback" not in err,
              "%s: exit %d, %r" % (command, code, err))

    failing = Fleet(a)
    failing.dir = os.path.join(a.scratch, "failing")
    failing.bot = "/bin/false"
    before = namespaces()
    code, out, err = failing.run("up", 2)
    check(code != 0 and "replica 1" in err, "up with a bot that exits: exit %d, %r" % (code, err))
    check(namespaces() == before, "a failed up left namespaces: %s"
          % sorted(set(namespaces()) - set(before)))
    check(not os.path.exists(os.path.join(failing.dir, "state.json")), "a failed up left state")

    bot = None
    try:
        out = fleet.up(3)
        check(len(out.splitlines()) == 6, "up 3 printed %r" % out)
        state = fleet.state()
        ours = fleet.namespaces()
        check(len(ours) == 5, "the fleet has the namespaces %s, not a switch, a front and 3 hosts"
              % ours)
        admin = os.path.join(fleet.dir, "admin.sock")
        check(front_view(admin) == {1: "UP", 2: "UP", 3: "UP"},
              "after up, the front sees %s" % front_view(admin))
        code, _, err = fleet.run("up", 2)
        check(code != 0 and "down" in err, "a second up: exit %d, %r" % (code, err))
        for index in ("0", "4", "x"):
            code, _, err = fleet.run("freeze", index)
            check(code != 0 and "replica" in err, "freeze %s: exit %d, %r" % (index, code, err))

        bot = Bot(a.bot, a.source, os.path.join(a.scratch, "direct.log"))
        for request, answered in REQUESTS:
            direct = exchange(bot.port, request)
            through = exchange(fleet.port, request)
            line = request.split(b"\r\n", 1)[0].decode()
            check((direct[0] is not None) == answered,
                  "%s: the bot %s" % (line, "answered %d" % direct[0] if direct[0] else "closed"))
            if answered:
                check(through == direct, "%s: the bot answered %d (%d bytes), the front %s (%d)"
                      % (line, direct[0], len(direct[1]), through[0], len(through[1])))
            else:
                check(through[0] in (None, 502), "%s: the front answered %s" % (line, through[0]))

        outcomes = {}
        started = time.monotonic()
        for n in range(200):
            status = exchange(fleet.port, BAD[n % len(BAD)])[0]
            outcomes[status] = outcomes.get(status, 0) + 1
        print("200 bad questions in %.2f s: %s" % (time.monotonic() - started, outcomes))
        check(set(outcomes) <= {None, 502}, "bad questions got %s" % outcomes)
        time.sleep(0.7)  # two health checks
        check(front_view(admin) == {1: "UP", 2: "UP", 3: "UP"},
              "after bad questions, the front sees %s" % front_view(admin))
        for body, answer in QUESTIONS * 5:
            got = exchange(fleet.port, raw("POST", "/", body))
            check(got == (200, answer), "after bad questions, %r got %s" % (body, got))

        # Each bad question is a failure line or two in the log of every replica it reached.
        logs = [os.path.join(fleet.dir, "replica%d.log" % i) for i in (1, 2, 3)]
        for n in range(BAD_FOR_LOGS):
            exchange(fleet.port, BAD[0])
            time.sleep(0.002)
        # What a replica logged: its log and, where supervisord's tick came during the questions,
        # the part already set aside.
        grown = max(os.path.getsize(log) + (os.path.getsize(log + ".1") if os.path.exists(log + ".1")
                                            else 0) for log in logs)
        deadline = time.monotonic() + 12  # two of supervisord's 5 s ticks
        while time.monotonic() < deadline and \
                max(os.path.getsize(log) for log in logs) > LOG_BYTES:
            time.sleep(0.2)
        sizes = [os.path.getsize(log) for log in logs]
        aside = [os.path.getsize(log + ".1") for log in logs if os.path.exists(log + ".1")]
        print("%d bad questions: the largest replica log grew to %d bytes; then %s, set aside %s"
              % (BAD_FOR_LOGS, grown, sizes, aside))
        check(grown > LOG_BYTES, "the replicas logged only %d bytes" % grown)
        check(max(sizes) <= LOG_BYTES and aside, "the replicas' logs are %s bytes, set aside "
              "%s, with a bound of %d" % (sizes, aside, LOG_BYTES))
    finally:
        if bot:
            bot.stop()
        downed, err = fleet.down()
    check(downed, "down: " + err)
    left = [n for n in ours if n in namespaces()]
    check(not left, "down left the namespaces %s" % left)
    procs = [state["front"]] + [r["proc"] for r in state["replicas"]]
    running = [p["pid"] for p in procs if alive(p)]
    check(not running, "down left processes %s" % running)
    check(not can_connect(fleet.port), "the front's port still accepts after down")
    check(not os.path.exists(os.path.join(fleet.dir, "state.json")), "down left its state")


def alive(proc):
    """Whether the process `proc` ({"pid", "start"}) still runs, and is not a zombie."""
    try:
        with open("/proc/%d/stat" % proc["pid"]) as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except OSError:
        return False
    return fields[0] != "Z" and int(fields[19]) == proc["start"]


def namespaces():
    out = subprocess.run(["ip", "netns", "list"], capture_output=True, text=True).stdout
    return sorted(line.split()[0] for line in out.splitlines() if line.split())


if __name__ == "__main__":
    main(test)
