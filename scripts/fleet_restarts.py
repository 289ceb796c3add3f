#!/usr/bin/env python3
"""An event listener of supervisord (Debian's supervisor) that tells the fleet's Alertmanager when
a program it supervises ends without being asked to: a front whose master was killed, or whose
worker died and took the master with it, is started again by supervisord within a second, and
nothing in the front's figures tells that from a reload. Each unexpected exit is the alert
TictactoeFrontRestarted (a ticket), each program supervisord gave up on (FATAL: it exited at once
on every try) TictactoeFrontDown (a page).

  [eventlistener:alerts]
  command=python3 -B scripts/fleet_restarts.py http://127.0.0.1:ALERTMANAGER_PORT front
  events=PROCESS_STATE_EXITED,PROCESS_STATE_FATAL

Only the programs named after the URL are told of (all, when none is named).

It speaks supervisord's listener protocol (scripts/fleet_listener.py), and writes what it could
not send to its standard error, which supervisord logs. An Alertmanager that does not answer loses the alert;
the listener goes on."""

import json
import sys
import time
import urllib.request

from fleet_listener import events, fields

ALERTS = {"PROCESS_STATE_EXITED": ("TictactoeFrontRestarted", "warning",
                                   "%(program)s exited unasked (pid %(pid)s) and was started "
                                   "again"),
          "PROCESS_STATE_FATAL": ("TictactoeFrontDown", "page",
                                  "%(program)s exits at once on every start; supervisord gave "
                                  "up on it")}


def alert(event, payload, programs):
    """The alert for one event, or None when there is nothing to tell (an exit that supervisord
    was asked for, or that its program's `exitcodes` expect, or a program not in `programs`)."""
    program = payload.get("processname", "?")
    if event not in ALERTS or (event == "PROCESS_STATE_EXITED" and payload.get("expected") == "1") \
            or (programs and program not in programs):
        return None
    name, severity, summary = ALERTS[event]
    labels = {"alertname": name, "severity": severity, "program": program}
    if event == "PROCESS_STATE_EXITED":
        labels["pid"] = payload.get("pid", "?")  # each restart an alert of its own
    return {"labels": labels,
            "annotations": {"summary": summary % {"program": program,
                                                  "pid": payload.get("pid", "?")}}}


def send(url, one):
    request = urllib.request.Request(url.rstrip("/") + "/api/v2/alerts",
                                     data=json.dumps([one]).encode(),
                                     headers={"Content-Type": "application/json"})
    for attempt in range(3):
        try:
            with urllib.request.urlopen(request, timeout=2):
                return
        except OSError as e:
            error = e
            time.sleep(0.2)
    sys.stderr.write("alert %s not sent: %s\n" % (one["labels"]["alertname"], error))
    sys.stderr.flush()


def main():
    url, programs = sys.argv[1], set(sys.argv[2:])
    for head, payload in events():
        one = alert(head.get("eventname"), fields(payload.split("\n", 1)[0]), programs)
        if one:
            send(url, one)


if __name__ == "__main__":
    main()
