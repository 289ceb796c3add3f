#!/usr/bin/env python3
"""The fleet's alert receiver: a webhook sink on loopback to which the fleet's Alertmanager sends
every notification. It writes each alert of each notification as one JSON line to a log that the
fleet's tests read, with the time it arrived, and serves the count of what it received as a
Prometheus metric.

  fleet_webhook.py LOG PORT [--limit BYTES]

A line of LOG: {"received": CLOCK_MONOTONIC seconds (the clock of Python's time.monotonic(), the
same in every process of this machine), "time": seconds since the epoch, "receiver": the path
the notification was POSTed to ("/page", "/watchdog", ...), "status": "firing" or "resolved",
"labels": {...}, "annotations": {...}, "startsAt": "..."}. Once LOG passes BYTES (the dead-man's
switch alone repeats every few seconds) it becomes LOG.1, the older LOG.1 dropped. Ends on
SIGTERM."""

import argparse
import http.server
import json
import os
import signal
import sys
import threading
import time


class Log:
    def __init__(self, path, limit):
        self.path, self.limit = path, limit
        self.lock = threading.Lock()
        self.received = {}  # receiver path: alerts received
        self.file = open(path, "a")

    def add(self, receiver, notification):
        now, wall = time.monotonic(), time.time()
        with self.lock:
            for alert in notification.get("alerts", []):
                self.file.write(json.dumps({
                    "received": now, "time": wall, "receiver": receiver,
                    "status": alert.get("status"), "labels": alert.get("labels", {}),
                    "annotations": alert.get("annotations", {}),
                    "startsAt": alert.get("startsAt")}, sort_keys=True) + "\n")
                self.received[receiver] = self.received.get(receiver, 0) + 1
            # Whole lines only: a reader may look at any moment.
            self.file.flush()
            if self.file.tell() > self.limit:
                self.file.close()
                os.replace(self.path, self.path + ".1")
                self.file = open(self.path, "a")

    def metrics(self):
        with self.lock:
            out = ["# TYPE tictactoe_alert_sink_alerts_total counter"]
            out += ['tictactoe_alert_sink_alerts_total{receiver="%s"} %d' % (r, n)
                    for r, n in sorted(self.received.items())]
        return ("\n".join(out) + "\n").encode()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("log")
    p.add_argument("port", type=int)
    p.add_argument("--limit", type=int, default=4 << 20)
    a = p.parse_args()
    log = Log(a.log, a.limit)

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_POST(self):
            try:
                body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
                notification = json.loads(body)
            except (ValueError, OSError):
                self.answer(400, b"not a notification\n")
                return
            log.add(self.path, notification)
            self.answer(200, b"")

        def do_GET(self):
            if self.path == "/metrics":
                self.answer(200, log.metrics(), "text/plain; version=0.0.4")
            else:
                self.answer(404, b"not found\n")

        def answer(self, status, body, kind="text/plain"):
            self.send_response(status)
            self.send_header("Content-Type", kind)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", a.port), Handler)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    server.serve_forever()


if __name__ == "__main__":
    main()
