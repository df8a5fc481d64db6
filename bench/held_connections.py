#!/usr/bin/env python3
"""Opens N HTTP/1.1 keep-alive connections to one URL, asks once on each, holds them
idle, then asks again on each and closes them. Prints one line:
RESULT ok=<both replies 2xx> failed=<rest> rss_before_kib=.. rss_held_kib=.. per_conn_bytes=..
       rss_after_kib=<AFTER_SECONDS after the last one closed>
RSS is the sum over the given pids (and their threads share it) read from /proc.
Usage: held_connections.py URL COUNT HOLD_SECONDS PID [PID ...]
Env:   AFTER_SECONDS (default 10)"""
import asyncio
import os
import resource
import sys
import urllib.parse


def rss_kib(pids):
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/status") as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


async def ask(reader, writer, host, target):
    writer.write(f"GET {target} HTTP/1.1\r\nHost: {host}\r\nUser-Agent: held-bench\r\n\r\n".encode())
    await writer.drain()
    head = await reader.readuntil(b"\r\n\r\n")
    status = int(head.split(b" ", 2)[1])
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    if length:
        await reader.readexactly(length)
    return 200 <= status < 300


async def main():
    url, count, hold, pids = sys.argv[1], int(sys.argv[2]), float(sys.argv[3]), sys.argv[4:]
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    u = urllib.parse.urlsplit(url)
    target = u.path + (f"?{u.query}" if u.query else "")
    host = u.netloc
    before = rss_kib(pids)
    gate = asyncio.Semaphore(256)
    conns = []
    failed = 0

    async def open_one():
        nonlocal failed
        async with gate:
            try:
                r, w = await asyncio.wait_for(asyncio.open_connection(u.hostname, u.port), 30)
                if await asyncio.wait_for(ask(r, w, host, target), 30):
                    conns.append((r, w))
                    return
                w.close()
            except Exception:
                pass
            failed += 1

    await asyncio.gather(*(open_one() for _ in range(count)))
    await asyncio.sleep(hold)
    held = rss_kib(pids)
    ok = 0

    async def again(r, w):
        nonlocal ok, failed
        async with gate:
            try:
                if await asyncio.wait_for(ask(r, w, host, target), 30):
                    ok += 1
                else:
                    failed += 1
            except Exception:
                failed += 1
            w.close()

    await asyncio.gather(*(again(r, w) for r, w in conns))
    await asyncio.gather(*(w.wait_closed() for _, w in conns), return_exceptions=True)
    await asyncio.sleep(float(os.environ.get("AFTER_SECONDS", "10")))
    after = rss_kib(pids)
    per = (held - before) * 1024 // max(1, count)
    print(f"RESULT ok={ok} failed={failed} rss_before_kib={before} rss_held_kib={held} per_conn_bytes={per} "
          f"rss_after_kib={after}")


asyncio.run(main())
