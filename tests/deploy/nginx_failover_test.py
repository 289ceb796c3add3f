"""The nginx front of deploy/nginx/tictactoe-bot.conf over three replicas of the bot, on loopback.

The shipped file is used as it is, but for its three replica addresses, its listen address and
its log path; nginx runs with a prefix, pid file, logs and temporary folders in the scratch
folder, never the system's. Phases:

  1. Every method reaches the bot: GET, OPTIONS and HEAD of "/", which the bot closes without
     an answer, are tried on every replica and answered 502; GET /arena is the page.
  2. Load: CLIENTS connections ask questions for LOAD_SECONDS and check every answer, byte for
     byte. At KILL_AT one replica hangs (SIGSTOP) with questions sent to it, and is then killed
     (SIGKILL, by its PID); at RESTART_AT it is started again on its port. The client must see
     no failure; nginx's log must show the killed replica answering nothing while it was down,
     questions sent to it answered by the others, and the restarted replica answering again
     before the end.
  3. A burst of undecodable questions is answered 502 and takes no replica out: every replica
     answers the questions asked right after it.
"""

import http.client
import os
import re
import signal
import subprocess
import threading
import time

from deploy_support import (QUESTIONS, Bot, arguments, check, main, request, run,
                            start_listening)

CLIENTS = 8
LOAD_SECONDS = 10.0
KILL_AT, RESTART_AT = 3.0, 5.0
STOPPED_SECONDS = 0.5  # the killed replica hangs this long before it dies
MAX_REQUESTS = 200_000  # per client: the load is bounded in count as well as in time
BURST = 30  # undecodable questions in a row: with failure counting on, 3 left every replica out


def test():
    a = arguments("--nginx")
    with open(os.path.join(a.source, "arena.html"), "rb") as f:
        page = f.read()
    replicas = []
    front = None
    try:
        for i in range(3):
            replicas.append(Bot(a.bot, a.source, os.path.join(a.scratch, "replica%d.log" % i)))
        front = Front(a.nginx, a.scratch, os.path.join(a.source, "deploy/nginx/tictactoe-bot.conf"),
                      [r.port for r in replicas])
        passed_on(front, page)
        load(front, replicas)
        undecodable(front)
    finally:
        if front:
            front.stop()
        for r in replicas:
            r.stop()


class Front:
    """nginx on 127.0.0.1:port in front of `ports`, everything of its own under `scratch`."""

    def __init__(self, nginx, scratch, shipped, ports):
        self.log = os.path.join(scratch, "upstream.log")
        with open(shipped) as f:
            conf = f.read()
        servers = re.findall(r"^( *server )\S+:5000( .*;)$", conf, re.M)
        check(len(servers) == 3, "the shipped upstream has %d replicas, not 3" % len(servers))
        addresses = iter(ports)
        conf = re.sub(r"^( *server )\S+:5000( .*;)$",
                      lambda m: "%s127.0.0.1:%d%s" % (m.group(1), next(addresses), m.group(2)),
                      conf, flags=re.M)
        for old, new in (("listen 80;", "listen 127.0.0.1:{port};"),
                         ("/var/log/nginx/tictactoe-bot.log", self.log)):
            check(conf.count(old) == 1, "the shipped file has no single %r" % old)
            conf = conf.replace(old, new)
        main_conf = os.path.join(scratch, "nginx.conf")
        temp = lambda name: "%s_temp_path %s;" % (name, os.path.join(scratch, "temp", name))
        with open(main_conf, "w") as f:
            f.write("\n".join([
                "daemon off;", "worker_processes 1;",
                "pid %s;" % os.path.join(scratch, "nginx.pid"),
                "error_log %s notice;" % os.path.join(scratch, "error.log"),
                "events { worker_connections 1024; }",
                "http {", "access_log off;",
                temp("client_body"), temp("proxy"), temp("fastcgi"), temp("uwsgi"), temp("scgi"),
                "include %s;" % os.path.join(scratch, "tictactoe-bot.conf"), "}", ""]))
        os.makedirs(os.path.join(scratch, "temp"))
        self.error_log = os.path.join(scratch, "error.log")
        self.cmd = [nginx, "-p", scratch, "-c", main_conf, "-e", self.error_log]

        def launch(port):
            with open(os.path.join(scratch, "tictactoe-bot.conf"), "w") as f:
                f.write(conf.replace("{port}", str(port)))
            code, out, err = run(self.cmd + ["-t"])
            check(code == 0, "nginx -t: " + err)
            return subprocess.Popen(self.cmd, stdin=subprocess.DEVNULL,
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

        started = start_listening(launch)
        if not started:
            raise AssertionError("nginx did not start: " + self.errors())
        self.port, self.proc = started

    def errors(self):
        with open(self.error_log, errors="replace") as f:
            return f.read()[-2000:]

    def entries(self):
        """nginx's log, one (time, status, [(replica port, its status)]) per request."""
        out = []
        with open(self.log) as f:
            for line in f:
                m = re.match(r'([0-9.]+) (\d+) "([^"]*)" "([^"]*)"', line)
                check(m, "unreadable log line: %r" % line)
                tries = []
                for addr, status in zip(m.group(3).split(", "), m.group(4).split(", ")):
                    port = addr.rsplit(":", 1)[-1]
                    tries.append((int(port) if port.isdigit() else addr, status))
                out.append((float(m.group(1)), int(m.group(2)), tries))
        return out

    def stop(self):
        """SIGQUIT (graceful), then by PID: the master and the workers it started."""
        if self.proc.poll() is None:
            workers = children(self.proc.pid)
            self.proc.send_signal(signal.SIGQUIT)
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(5)
            for pid in workers:
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass


def children(pid):
    try:
        with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
            return [int(p) for p in f.read().split()]
    except OSError:
        return []


def passed_on(front, page):
    before = len(front.entries())
    for method in ("GET", "OPTIONS", "HEAD"):
        status, body = request(front.port, method, "/")
        check(status == 502, "%s / was answered %d by the front, not 502" % (method, status))
    for body, answer in QUESTIONS * 2:
        status, got = request(front.port, "POST", "/", body)
        check((status, got) == (200, answer), "after GETs, %r got %d %r" % (body, status, got))
    status, got = request(front.port, "GET", "/arena")
    check((status, got) == (200, page),
          "GET /arena via the front: %d, %d bytes" % (status, len(got)))
    time.sleep(0.2)  # nginx writes the log line after the answer
    entries = front.entries()[before:]
    tried = [e for e in entries if e[1] == 502]
    check(len(tried) == 3 and all(len(e[2]) == 3 for e in tried),
          "a GET, OPTIONS or HEAD of / was not tried on every replica: %s" % tried)


def load(front, replicas):
    """Drives the load, kills and restarts replicas[1], and checks what the client and nginx saw."""
    start = time.time()
    stats = {"ok": 0, "failed": [], "lock": threading.Lock()}
    threads = [threading.Thread(target=client, args=(front.port, start, i, stats))
               for i in range(CLIENTS)]
    for t in threads:
        t.start()
    victim = replicas[1]
    time.sleep(max(0, start + KILL_AT - time.time()))
    # Stopped first, so that questions already sent to it die with it: those can only be asked
    # again of another replica when the front retries a POST it has sent (non_idempotent).
    victim.proc.send_signal(signal.SIGSTOP)
    time.sleep(STOPPED_SECONDS)
    victim.kill()
    killed = time.time()
    time.sleep(max(0, start + RESTART_AT - time.time()))
    restarted = time.time()  # no replica is left out: it answers as soon as it listens
    victim.start(victim.port)
    for t in threads:
        t.join(LOAD_SECONDS + 10)
    check(not any(t.is_alive() for t in threads), "a client did not finish")
    time.sleep(0.3)

    entries = [e for e in front.entries() if e[0] >= start - 0.01]
    ports = [r.port for r in replicas]
    phases = [("before the kill", start, killed - STOPPED_SECONDS),
              ("while down", killed, restarted), ("after the restart", restarted, float("inf"))]
    table = {}
    for name, lo, hi in phases:
        counts = [0, 0, 0]
        for when, status, tries in entries:
            if lo <= when < hi and status == 200 and tries[-1][0] in ports:
                counts[ports.index(tries[-1][0])] += 1
        table[name] = counts
    retried = [e for e in entries if len(e[2]) > 1]
    onto_others = [e for e in retried if e[1] == 200 and e[2][0][0] == victim.port]
    total = stats["ok"] + len(stats["failed"])
    print("client: %d questions in %.1f s (%.0f/s), %d failed; nginx: %d log lines, %d retried "
          "(%d from the killed replica onto another)"
          % (total, LOAD_SECONDS, total / LOAD_SECONDS, len(stats["failed"]), len(entries),
             len(retried), len(onto_others)))
    for name, _, _ in phases:
        print("  answered %-18s replica 0: %6d  replica 1 (killed): %6d  replica 2: %6d"
              % (name, *table[name]))
    print("  killed at %.2f s, restarted at %.2f s; restarted replica's first answer at %s"
          % (killed - start, restarted - start,
             first_answer(entries, victim.port, restarted, start)))

    check(not stats["failed"], "the client saw %d failures, the first: %s"
          % (len(stats["failed"]), stats["failed"][:3]))
    check(total >= 1000, "only %d questions were asked" % total)
    check(len(entries) == total,
          "nginx logged %d requests, the client made %d" % (len(entries), total))
    check(all(table["before the kill"]), "a replica answered nothing before the kill: %s" % table)
    check(table["while down"][1] == 0 and table["while down"][0] and table["while down"][2],
          "while replica 1 was down: %s" % table["while down"])
    check(onto_others, "no question was retried from the killed replica onto another")
    check(table["after the restart"][1] > 0, "the restarted replica took no load: %s" % table)


def first_answer(entries, port, restarted, start):
    for when, status, tries in entries:
        if when >= restarted and status == 200 and tries[-1][0] == port:
            return "%.2f s" % (when - start)
    return "never"


def client(port, start, index, stats):
    """One connection (reopened after a failure) asking questions in turn until the time is up."""
    conn = None
    ok, failed = 0, []
    deadline = start + LOAD_SECONDS
    for n in range(MAX_REQUESTS):
        if time.time() >= deadline:
            break
        body, answer = QUESTIONS[(n + index) % len(QUESTIONS)]
        try:
            if conn is None:
                conn = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
            conn.request("POST", "/", body=body)
            r = conn.getresponse()
            got = r.read()
            if r.status == 200 and got == answer:
                ok += 1
                continue
            failed.append("%.2f s: %d %r" % (time.time() - start, r.status, got[:100]))
        except (OSError, http.client.HTTPException) as e:
            failed.append("%.2f s: %r" % (time.time() - start, e))
        if conn:
            conn.close()
        conn = None
    if conn:
        conn.close()
    with stats["lock"]:
        stats["ok"] += ok
        stats["failed"] += failed


def undecodable(front):
    for _ in range(BURST):
        status, _ = request(front.port, "POST", "/", b'{"action":"in')
        check(status == 502, "an undecodable question was answered %d, not 502" % status)
    asked = time.time()
    for body, answer in QUESTIONS * 6:
        status, got = request(front.port, "POST", "/", body)
        check((status, got) == (200, answer),
              "after undecodable questions, %r got %d %r" % (body, status, got[:100]))
    time.sleep(0.2)
    answered_by = {tries[-1][0] for when, status, tries in front.entries()
                   if when >= asked and status == 200}
    check(len(answered_by) == 3,
          "after %d undecodable questions, only %s answered" % (BURST, answered_by))


if __name__ == "__main__":
    main(test)
