#!/usr/bin/env python3
"""Loopback HTTP helper for bench/load/run (standard library only).

  idle_clients.py ask PORT BODY
      POSTs BODY once on a new connection and prints "STATUS BODY".

  idle_clients.py idle PORT COUNT EXPECTED PID [PID...]
      Opens COUNT keep-alive connections to 127.0.0.1:PORT, sends one POST {"action":"init"} on
      each and reads its answer (which must be 200 with the body EXPECTED), then holds them all
      idle. The resident memory (VmRSS, summed over the PIDs) is read before the first and after
      the last connection, and printed as one line:
        IDLERESULT count=N open=N before_kib=N after_kib=N per_conn_bytes=N
      Before that, a warm-up opens a few connections, asks once on each and closes them, so that
      per-thread buffers are already counted in "before".

Every step is bounded in time; only 127.0.0.1 is ever contacted.
"""

import asyncio
import sys
import time

HOST = "127.0.0.1"
INIT = b'{"action":"init"}'
CONNECT_AT_ONCE = 200  # connections being opened concurrently (the listen backlog is not flooded)
STEP_TIMEOUT = 10.0  # seconds for one connect or one answer
TOTAL_TIMEOUT = 180.0  # seconds for the whole idle run


def request(body: bytes) -> bytes:
    return (
        b"POST / HTTP/1.1\r\nHost: " + HOST.encode() + b"\r\n"
        b"Content-Type: application/json\r\nContent-Length: " + str(len(body)).encode() +
        b"\r\n\r\n" + body
    )


async def read_answer(reader: asyncio.StreamReader):
    head = await reader.readuntil(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split(" ")[1])
    length = 0
    for line in lines[1:]:
        name, _, value = line.partition(":")
        if name.strip().lower() == "content-length":
            length = int(value.strip())
    body = await reader.readexactly(length) if length else b""
    return status, body


async def ask_once(port: int, body: bytes):
    reader, writer = await asyncio.wait_for(asyncio.open_connection(HOST, port), STEP_TIMEOUT)
    try:
        writer.write(request(body))
        await writer.drain()
        return await asyncio.wait_for(read_answer(reader), STEP_TIMEOUT)
    finally:
        writer.close()


def rss_kib(pids) -> int:
    total = 0
    for pid in pids:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    total += int(line.split()[1])
    return total


async def idle(port: int, count: int, expected: bytes, pids) -> int:
    # Warm-up: a few short connections, so that every worker has served once.
    for _ in range(16):
        status, body = await ask_once(port, INIT)
        if status != 200 or body != expected:
            print(f"idle: warm-up answer {status} {body[:80]!r}", file=sys.stderr)
            return 1
    await asyncio.sleep(0.5)
    before = rss_kib(pids)

    held = []
    failures = []
    gate = asyncio.Semaphore(CONNECT_AT_ONCE)
    payload = request(INIT)

    async def one(i: int):
        async with gate:
            try:
                reader, writer = await asyncio.wait_for(
                    asyncio.open_connection(HOST, port), STEP_TIMEOUT)
                writer.write(payload)
                await writer.drain()
                status, body = await asyncio.wait_for(read_answer(reader), STEP_TIMEOUT)
            except Exception as e:  # noqa: BLE001 - every failure is reported
                failures.append(f"connection {i}: {type(e).__name__} {e}")
                return
            if status != 200 or body != expected:
                failures.append(f"connection {i}: answer {status} {body[:80]!r}")
            held.append((reader, writer))

    started = time.monotonic()
    await asyncio.gather(*(one(i) for i in range(count)))
    opened_in = time.monotonic() - started
    await asyncio.sleep(1.0)  # let the servers settle
    after = rss_kib(pids)
    still_open = sum(1 for reader, _ in held if not reader.at_eof())
    await asyncio.sleep(0)
    per_conn = (after - before) * 1024 / count if count else 0
    print(f"IDLERESULT count={count} open={still_open} before_kib={before} after_kib={after} "
          f"per_conn_bytes={per_conn:.0f} open_seconds={opened_in:.2f}")
    for line in failures[:5]:
        print(f"idle: {line}", file=sys.stderr)
    if failures:
        print(f"idle: {len(failures)} of {count} connections failed", file=sys.stderr)
    for _, writer in held:
        writer.close()
    await asyncio.sleep(0.2)
    return 1 if failures or still_open != count else 0


def main(argv) -> int:
    if len(argv) >= 3 and argv[0] == "ask":
        status, body = asyncio.run(ask_once(int(argv[1]), argv[2].encode()))
        sys.stdout.write(f"{status} {body.decode('utf-8', 'replace')}\n")
        return 0
    if len(argv) >= 5 and argv[0] == "idle":
        port, count, expected = int(argv[1]), int(argv[2]), argv[3].encode()
        pids = [int(p) for p in argv[4:]]

        async def bounded():
            return await asyncio.wait_for(idle(port, count, expected, pids), TOTAL_TIMEOUT)

        return asyncio.run(bounded())
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
