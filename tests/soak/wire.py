"""The service under test, and how the soak tests talk to it: raw HTTP/1.1 on loopback."""

import json
import os
import resource
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

from expected import Questions

HOST = "127.0.0.1"
# What a sanitizer build writes when it finds a fault.
FAULT_MARKS = ("Sanitizer", "runtime error:")


def request(body, target=b"/"):
    return (b"POST %s HTTP/1.1\r\nHost: %s\r\nContent-Type: application/json\r\n"
            b"Content-Length: %d\r\n\r\n%s" % (target, HOST.encode(), len(body), body))


def raise_fd_limit(soft=None):
    """Raises this process's descriptor limit (to the hard limit when `soft` is None)."""
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = hard if soft is None else min(soft, hard)
    resource.setrlimit(resource.RLIMIT_NOFILE, (want, hard))
    return want


def free_port():
    with socket.socket() as s:
        s.bind((HOST, 0))
        return s.getsockname()[1]


class NotStarted(RuntimeError):
    """The service ended, or did not listen in time, before it served: its exit status and log."""

    def __init__(self, returncode, log):
        super().__init__(f"the service did not start (status {returncode}): {log}")
        self.returncode, self.log = returncode, log


class Service:
    """The binary, serving on a loopback port until stop(). `launcher`, when given, runs it
    (`launcher binary -listen-addr ...`, which must exec it); `fd_limit` is its open-file limit and
    `cpus` the number of CPUs it may run on (the first ones of this process's), both inherited
    through the launcher. `threads` is its limit on threads (RLIMIT_NPROC, as a service unit's
    LimitNPROC= sets it before the start: the kernel's io_uring workers take theirs at the
    start; a process of root's makes its own threads beyond it)."""

    def __init__(self, binary, cwd, fd_limit=None, launcher=None, cpus=None, threads=None):
        self.port = free_port()
        self.log = tempfile.NamedTemporaryFile(prefix="soak-log-", delete=False)
        allowed = sorted(os.sched_getaffinity(0))[:cpus] if cpus else None

        def limit():
            if fd_limit is not None:
                resource.setrlimit(resource.RLIMIT_NOFILE, (fd_limit, fd_limit))
            if threads is not None:
                resource.setrlimit(resource.RLIMIT_NPROC, (threads, threads))
            if allowed:
                os.sched_setaffinity(0, allowed)

        command = ([launcher] if launcher else []) + [binary, "-listen-addr", f"{HOST}:{self.port}"]
        self.proc = subprocess.Popen(command, cwd=cwd,
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=self.log, preexec_fn=limit)
        deadline = time.monotonic() + 60  # sanitizer builds start slowly
        while True:
            try:
                socket.create_connection((HOST, self.port), timeout=1).close()
                return
            except OSError:
                if self.proc.poll() is not None or time.monotonic() > deadline:
                    log = self.log_text()
                    self.stop()
                    raise NotStarted(self.proc.returncode, log)
                time.sleep(0.05)

    def alive(self):
        return self.proc.poll() is None

    def status(self, field):
        """A field of /proc/PID/status in KiB (VmRSS, VmHWM), or 0 once the process is gone."""
        try:
            with open(f"/proc/{self.proc.pid}/status") as f:
                for line in f:
                    if line.startswith(field + ":"):
                        return int(line.split()[1])
        except OSError:
            pass
        return 0

    def descriptors(self):
        """How many descriptors the process has open, or 0 once it is gone."""
        try:
            return len(os.listdir(f"/proc/{self.proc.pid}/fd"))
        except OSError:
            return 0

    def log_text(self):
        with open(self.log.name, errors="replace") as f:
            return f.read()

    def faults(self):
        return [line for line in self.log_text().splitlines()
                if any(mark in line for mark in FAULT_MARKS)]

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        os.unlink(self.log.name)


async def read_answer(reader):
    """(status line, head, body) of one answer, or raises when the stream ends first."""
    head = await reader.readuntil(b"\r\n\r\n")
    status, _, fields = head.partition(b"\r\n")
    length = None
    for line in fields.split(b"\r\n"):
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    if length is None:
        raise ValueError(f"an answer without Content-Length: {head!r}")
    return status, head, await reader.readexactly(length)


def reset(writer):
    """Closes a connection with a reset (RST) rather than an orderly close."""
    try:
        sock = writer.get_extra_info("socket")
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    except OSError:
        pass  # the service closed it already
    writer.transport.abort()


def percentile(values, p):
    if not values:
        return 0.0
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(len(ordered) * p / 100))]


class Probe:
    """A normal client in a process of its own (so that the load this process makes does not
    time it): one keep-alive connection asking init and play-turn questions in turn, each answer
    checked, until stopped. Its report: requests, errors, latencies."""

    def __init__(self, port):
        self.proc = subprocess.Popen(
            [sys.executable, os.path.join(os.path.dirname(__file__), "run"), "--probe", str(port)],
            stdout=subprocess.PIPE, stdin=subprocess.PIPE)

    def stop(self):
        self.proc.stdin.close()
        report = json.loads(self.proc.stdout.read())
        self.proc.wait()
        return report


def run_probe(port):
    """The body of a Probe's process: runs until its standard input closes."""
    stop = threading.Event()
    threading.Thread(target=lambda: (sys.stdin.read(), stop.set()), daemon=True).start()
    questions = Questions(start=7)
    latencies, errors, sock, first_error = [], 0, None, ""
    while not stop.is_set() and len(latencies) + errors < 1_000_000:
        body, want = questions.next()
        start = time.perf_counter()
        try:
            if sock is None:
                sock = socket.create_connection((HOST, port), timeout=5)
                sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            sock.sendall(request(body))
            got = b""
            while b"\r\n\r\n" not in got or len(got) < got.index(b"\r\n\r\n") + 4 + len(want):
                chunk = sock.recv(65536)
                if not chunk:
                    raise ConnectionError("closed")
                got += chunk
            if not got.startswith(b"HTTP/1.1 200 OK\r\n") or not got.endswith(b"\r\n\r\n" + want):
                raise ValueError(f"wrong answer {got!r}")
            latencies.append(time.perf_counter() - start)
        except (OSError, ValueError) as e:
            errors += 1
            first_error = first_error or repr(e)
            if sock is not None:
                sock.close()
            sock = None
            time.sleep(0.01)
        stop.wait(0.002)
    print(json.dumps({"requests": len(latencies), "errors": errors, "first_error": first_error,
                      "p50_ms": percentile(latencies, 50) * 1000,
                      "p99_ms": percentile(latencies, 99) * 1000,
                      "max_ms": max(latencies, default=0) * 1000}))
