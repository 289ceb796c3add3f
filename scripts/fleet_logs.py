#!/usr/bin/env python3
"""An event listener of supervisord (Debian's supervisor) that keeps the fleet's replica logs
bounded: on each TICK_5 event (every 5 s), a log of PATTERN past BYTES is copied to LOG.1 (the
older LOG.1 is dropped) and emptied in place, as logrotate's `copytruncate` does. The replicas
write their logs with O_APPEND, so that their next line lands at the start of the emptied file;
a line written between the copy and the emptying is lost.

  [eventlistener:logs]
  command=python3 -B scripts/fleet_logs.py BYTES 'DIR/replica*.log'
  events=TICK_5

It speaks supervisord's listener protocol (scripts/fleet_listener.py), and writes what it could
not do to its standard error, which supervisord logs."""

import glob
import os
import shutil
import sys

from fleet_listener import events


def bound(pattern, limit):
    for log in glob.glob(pattern):
        try:
            if os.path.getsize(log) <= limit:
                continue
            shutil.copyfile(log, log + ".1.new")
            os.replace(log + ".1.new", log + ".1")
            with open(log, "r+b") as f:
                f.truncate(0)
        except OSError as e:
            sys.stderr.write("%s not bounded: %s\n" % (log, e))
            sys.stderr.flush()


def main():
    limit, pattern = int(sys.argv[1]), sys.argv[2]
    for _ in events():
        bound(pattern, limit)


if __name__ == "__main__":
    main()
