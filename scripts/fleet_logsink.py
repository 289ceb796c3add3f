#!/usr/bin/env python3
"""The fleet front's log sink: receives HAProxy's log lines on a Unix datagram socket, keeps them
in a log of bounded size, and serves what they tell as Prometheus metrics on loopback.

HAProxy's own exporter has no latency distribution (only a mean over the last 1,024 answers); a
p99 per replica needs one. From each request's line (`option httplog`) the sink counts the time
the replica took to answer (Tr) into a histogram per server, and the time the client waited
(Ta) into one for the whole front; and it counts the answers by status, which the exporter has
only by class (the objectives tell a 502, the answer to a question that a replica closed, from a
503 or 504, a question that no replica answered).

  fleet_logsink.py SOCKET LOG PORT [--limit BYTES] [--group GROUP]

With --group, SOCKET belongs to GROUP and only it and root may send to it: on a front host,
HAProxy's own group, where HAProxy runs as its user in its chroot and the socket is in the chroot.

The log is LOG, and LOG.1 before it: once LOG passes BYTES it becomes LOG.1 (the older LOG.1 is
dropped), so the two together never hold much more than twice BYTES. Ends on SIGTERM."""

import argparse
import grp
import http.server
import os
import re
import signal
import socket
import sys
import threading

BUCKETS = (0.0005, 0.001, 0.002, 0.005, 0.01, 0.02, 0.05, 0.1, 0.2, 0.5, 1.0, 2.0, 5.0)
# "... [date] frontend backend/server TR/Tw/Tc/Tr/Ta status bytes ..."; Ta is "+Ta" when the
# line was logged before the end of the answer.
LINE = re.compile(rb"\] \S+ \S+/(\S+) -?\d+/-?\d+/-?\d+/(-?\d+)/\+?(-?\d+) (-?\d+) ")


class Histogram:
    def __init__(self):
        self.counts = [0] * (len(BUCKETS) + 1)
        self.total = 0.0

    def add(self, seconds):
        i = 0
        while i < len(BUCKETS) and seconds > BUCKETS[i]:
            i += 1
        self.counts[i] += 1
        self.total += seconds

    def lines(self, name, labels):
        out, running = [], 0
        for bound, count in zip(BUCKETS + (float("inf"),), self.counts):
            running += count
            le = "+Inf" if bound == float("inf") else repr(bound)
            out.append('%s_bucket{%sle="%s"} %d' % (name, labels, le, running))
        out.append("%s_sum{%s} %.6f" % (name, labels.rstrip(","), self.total))
        out.append("%s_count{%s} %d" % (name, labels.rstrip(","), running))
        return out


class Sink:
    def __init__(self, log, limit):
        self.log_path, self.limit = log, limit
        self.lock = threading.Lock()
        self.servers = {}  # server name: Histogram of Tr
        self.front = Histogram()  # Ta of every answered request
        # status: answers; the statuses the objectives read are there from the start, at 0, so
        # that a rate counts their first answer.
        self.codes = {code: 0 for code in ("200", "500", "502", "503", "504")}
        self.lines = 0
        self.log = open(log, "ab")

    def take(self, datagram):
        line = datagram.rstrip(b"\n") + b"\n"
        found = LINE.search(line)
        with self.lock:
            self.lines += 1
            if found:
                server, tr, ta = found.group(1).decode(), int(found.group(2)), int(found.group(3))
                code = found.group(4).decode()
                self.codes[code] = self.codes.get(code, 0) + 1
                if tr >= 0 and server != "<NOSRV>":
                    self.servers.setdefault(server, Histogram()).add(tr / 1000)
                if ta >= 0:
                    self.front.add(ta / 1000)
            self.log.write(line)
            if self.log.tell() > self.limit:
                self.log.close()
                os.replace(self.log_path, self.log_path + ".1")
                self.log = open(self.log_path, "ab")

    def metrics(self):
        with self.lock:
            out = ["# TYPE tictactoe_front_log_lines_total counter",
                   "tictactoe_front_log_lines_total %d" % self.lines,
                   "# TYPE tictactoe_front_answer_seconds histogram"]
            for server in sorted(self.servers):
                out += self.servers[server].lines("tictactoe_front_answer_seconds",
                                                  'server="%s",' % server)
            out += ["# TYPE tictactoe_front_answers_total counter"]
            out += ['tictactoe_front_answers_total{code="%s"} %d' % (code, n)
                    for code, n in sorted(self.codes.items())]
            out += ["# TYPE tictactoe_front_request_seconds histogram"]
            out += self.front.lines("tictactoe_front_request_seconds", "")
            self.log.flush()
        return ("\n".join(out) + "\n").encode()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("socket")
    p.add_argument("log")
    p.add_argument("port", type=int)
    p.add_argument("--limit", type=int, default=16 << 20)
    p.add_argument("--group")
    a = p.parse_args()
    sink = Sink(a.log, a.limit)
    try:
        os.remove(a.socket)
    except FileNotFoundError:
        pass
    receiver = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    receiver.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
    receiver.bind(a.socket)
    if a.group:
        os.chown(a.socket, -1, grp.getgrnam(a.group).gr_gid)
        os.chmod(a.socket, 0o660)

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            body = sink.metrics() if self.path == "/metrics" else b"not found\n"
            self.send_response(200 if self.path == "/metrics" else 404)
            self.send_header("Content-Type", "text/plain; version=0.0.4")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", a.port), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    while True:
        sink.take(receiver.recv(65536))


if __name__ == "__main__":
    main()
