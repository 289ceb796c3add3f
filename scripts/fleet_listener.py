"""supervisord's event listener protocol (Debian's supervisor), for the fleet's listeners
(scripts/fleet_logs.py, scripts/fleet_restarts.py): on standard output READY, on standard input
a header line of `key:value` fields and a payload of the header's `len` bytes, then on standard
output the result. A listener writes what it could not do to its standard error, which
supervisord logs."""

import sys


def fields(text):
    """The `key:value` fields of a line of the protocol."""
    return dict(item.split(":", 1) for item in text.split() if ":" in item)


def events():
    """Yields (header fields, payload) of each event supervisord sends, and tells it the event
    was handled when the caller asks for the next one. Ends when supervisord is gone."""
    while True:
        sys.stdout.write("READY\n")
        sys.stdout.flush()
        header = sys.stdin.readline()
        if not header:
            return
        head = fields(header)
        yield head, sys.stdin.read(int(head.get("len", 0)))
        sys.stdout.write("RESULT 2\nOK")
        sys.stdout.flush()
