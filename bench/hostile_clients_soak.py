#!/usr/bin/env python3
"""Replays memory attacks on the viewer listener of a real server binary and reports
its resident memory: idle, peak under attack and after the attackers left.

Usage: bench/hostile_clients_soak.py [--binary PATH] [--duration SECONDS]

The server runs in a private mount namespace with temporary folders bound over its
fixed ones (as the test harness does), on loopback ports picked here. For the whole
duration these clients keep coming back:
  - HTTP/1.1 large bodies: 100 connections, each declaring an 8 MB body, sending
    7.9 MB of it and then one byte every 5 s;
  - HTTP/1.1 slow bodies: 200 connections sending a small body one byte a second;
  - HTTP/2 streams: 20 connections of 128 streams each, with the client's own window
    shut (replies can never be sent); half the streams send bodies as fast as the
    server's windows allow and never end them, half are GETs.
The run passes when the peak stays under twice the idle figure. Needs root (unshare);
sends only to 127.0.0.1 and stops by itself.
"""
import argparse
import json
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

LAUNCHER = r'''set -e
for d in /etc/pelorin /var/lib/pelorin /var/log/pelorin /usr/lib/pelorin/bin; do
  [ -d "$d" ] || mkdir -p "$d"
done
mount --bind "$1" /etc/pelorin
mount --bind "$2" /var/lib/pelorin
mount --bind "$3" /var/log/pelorin
mount --bind "$4" /usr/lib/pelorin/bin
shift 4
exec "$@"
'''

HOST = "127.0.0.1"


def free_port():
    with socket.socket() as s:
        s.bind((HOST, 0))
        return s.getsockname()[1]


def rss_kib(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


class Stats:
    def __init__(self):
        self.lock = threading.Lock()
        self.counts = {}

    def add(self, key, n=1):
        with self.lock:
            self.counts[key] = self.counts.get(key, 0) + n


def connect(port, timeout=10):
    s = socket.create_connection((HOST, port), timeout=timeout)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


def peek(sock):
    """What the server has said so far without taking it: None for nothing yet, b"" once
    it closed, else the bytes waiting."""
    try:
        sock.setblocking(False)
        return sock.recv(65536, socket.MSG_PEEK)
    except BlockingIOError:
        return None
    except OSError:
        return b""
    finally:
        try:
            sock.setblocking(True)
        except OSError:
            pass


def closed_by_peer(sock):
    return peek(sock) == b""


def connections(port, until, stats, label):
    """Connections one after another until the run ends; a failed connect waits a little."""
    while time.monotonic() < until:
        try:
            s = connect(port)
        except OSError:
            stats.add(f"{label}: connect failed")
            time.sleep(0.5)
            continue
        stats.add(f"{label}: connections")
        try:
            yield s
        finally:
            s.close()


def h1_large_body(port, until, stats):
    chunk = b"b" * 65536
    for s in connections(port, until, stats, "h1 large"):
        try:
            s.sendall(b"POST /soak/seg_1.ts HTTP/1.1\r\nHost: x\r\nContent-Length: 8000000\r\n\r\n")
            sent = 0
            # Stop pushing once the server has answered: it will not read on.
            while sent < 7_900_000 and time.monotonic() < until and peek(s) is None:
                s.sendall(chunk)
                sent += len(chunk)
            stats.add("h1 large: body MB sent", sent // 1_000_000)
            if peek(s):
                stats.add("h1 large: answered before the body")
                time.sleep(0.2)
                continue
            while time.monotonic() < until and not closed_by_peer(s):
                s.sendall(b"b")
                time.sleep(5)
        except OSError:
            stats.add("h1 large: ended by server")


def h1_slow_body(port, until, stats):
    for s in connections(port, until, stats, "h1 slow"):
        try:
            s.sendall(b"POST /soak/seg_1.ts HTTP/1.1\r\nHost: x\r\nContent-Length: 4000\r\n\r\n")
            while time.monotonic() < until and not closed_by_peer(s):
                s.sendall(b"b")
                time.sleep(1)
            if time.monotonic() < until:
                stats.add("h1 slow: ended by server")
        except OSError:
            stats.add("h1 slow: ended by server")


# ---- a minimal HTTP/2 client that keeps to flow control ----

def hpack_int(value, prefix_bits, first=0):
    limit = (1 << prefix_bits) - 1
    if value < limit:
        return bytes([first | value])
    out = [first | limit]
    value -= limit
    while value >= 128:
        out.append((value & 0x7F) | 0x80)
        value >>= 7
    out.append(value)
    return bytes(out)


def hpack_literal(name, value):
    # Literal header field without indexing, new name, no Huffman coding.
    return b"\x00" + hpack_int(len(name), 7) + name + hpack_int(len(value), 7) + value


def frame(ftype, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([ftype, flags]) + struct.pack(">I", stream) + payload


def h2_connection(port, until, stats):
    s = connect(port)
    s.settimeout(None)  # a silent server is what these streams wait for
    stats.add("h2: connections")
    send_lock = threading.Lock()
    state = {"conn_window": 65535, "initial": 65535, "closed": False}
    windows = {}
    open_posts = set()
    cond = threading.Condition()

    def send(data):
        with send_lock:
            s.sendall(data)

    def reader():
        buf = b""
        try:
            while True:
                data = s.recv(65536)
                if not data:
                    break
                buf += data
                while len(buf) >= 9:
                    length = int.from_bytes(buf[0:3], "big")
                    if len(buf) < 9 + length:
                        break
                    ftype, flags = buf[3], buf[4]
                    sid = int.from_bytes(buf[5:9], "big") & 0x7FFFFFFF
                    payload = buf[9:9 + length]
                    buf = buf[9 + length:]
                    with cond:
                        if ftype == 4 and not flags & 1:  # SETTINGS
                            for i in range(0, len(payload), 6):
                                ident, val = struct.unpack(">HI", payload[i:i + 6])
                                if ident == 4:
                                    delta = val - state["initial"]
                                    state["initial"] = val
                                    for k in windows:
                                        windows[k] += delta
                            send(frame(4, 1, 0))
                        elif ftype == 8:  # WINDOW_UPDATE
                            inc = int.from_bytes(payload[0:4], "big") & 0x7FFFFFFF
                            if sid == 0:
                                state["conn_window"] += inc
                            elif sid in windows:
                                windows[sid] += inc
                        elif ftype == 3:  # RST_STREAM
                            open_posts.discard(sid)
                            windows.pop(sid, None)
                            stats.add("h2: streams reset by server")
                        elif ftype == 6 and not flags & 1:  # PING
                            send(frame(6, 1, 0, payload))
                        elif ftype == 7:  # GOAWAY
                            stats.add("h2: goaway")
                        cond.notify_all()
        except OSError:
            pass
        with cond:
            state["closed"] = True
            cond.notify_all()

    try:
        # Our own window stays shut: replies can never be sent.
        s.sendall(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + frame(4, 0, 0, struct.pack(">HI", 4, 0)))
        threading.Thread(target=reader, daemon=True).start()
        sid = 1
        for i in range(128):
            post = i % 2 == 0
            block = (hpack_literal(b":method", b"POST" if post else b"GET") + hpack_literal(b":scheme", b"http") +
                     hpack_literal(b":authority", b"127.0.0.1") +
                     hpack_literal(b":path", b"/soak/seg_%d.ts" % i if post else b"/soak/index.m3u8"))
            with cond:
                if post:
                    windows[sid] = state["initial"]
                    open_posts.add(sid)
            send(frame(1, 0x4 | (0 if post else 0x1), sid, block))
            sid += 2
        data = b"d" * 16384
        sent = 0
        while time.monotonic() < until:
            with cond:
                if state["closed"]:
                    break
                target = None
                for k in list(open_posts):
                    if windows.get(k, 0) > 0 and state["conn_window"] > 0:
                        target = k
                        break
                if target is None:
                    cond.wait(timeout=0.5)
                    continue
                n = min(len(data), windows[target], state["conn_window"])
                windows[target] -= n
                state["conn_window"] -= n
            send(frame(0, 0, target, data[:n]))
            sent += n
        stats.add("h2: body KB sent", sent // 1024)
    except OSError:
        pass
    finally:
        try:
            s.shutdown(socket.SHUT_RDWR)  # wakes the reader
        except OSError:
            pass
        s.close()


def h2_streams(port, until, stats):
    while time.monotonic() < until:
        try:
            h2_connection(port, until, stats)
        except OSError:
            stats.add("h2: connect failed")
            time.sleep(0.5)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--binary", default=os.path.join(here, "..", "build", "release", "pelorin"))
    ap.add_argument("--duration", type=int, default=60)
    args = ap.parse_args()
    if not 5 <= args.duration <= 300:
        sys.exit("--duration must be 5..300 seconds")
    binary = os.path.abspath(args.binary)
    if not os.access(binary, os.X_OK):
        sys.exit(f"no server binary at {binary} (build the release tree: cmake -B build/release "
                 "-DCMAKE_BUILD_TYPE=Release && ninja -C build/release pelorin)")

    root = tempfile.mkdtemp(prefix="pelorin-soak.")
    dirs = {k: os.path.join(root, k) for k in ("etc", "var-lib", "var-log", "tools", "work")}
    for d in dirs.values():
        os.makedirs(d)
    admin_port, stream_port, ssl_port = free_port(), free_port(), free_port()
    settings = {
        "address": HOST, "admin_path": "admin", "admin_port": admin_port, "stream_port": stream_port,
        "stream_port_ssl": ssl_port, "log_level": "info", "log_rotation_days": 7, "log_rotation_stats": 7,
        "admin_username": "admin", "admin_password": "soak-password", "token_api_url": "http://127.0.0.1:9/token",
        "allow_no_token": True, "disk_limit": 95, "archive_path": ["/var/lib/pelorin/archive"],
    }
    with open(os.path.join(dirs["etc"], "settings.json"), "w") as f:
        json.dump(settings, f, indent=2)
    with open(os.path.join(dirs["etc"], "channels.json"), "w") as f:
        f.write("[]")
    log = open(os.path.join(root, "server.out"), "w")
    server = subprocess.Popen(
        ["unshare", "--mount", "--propagation", "private", "--", "/bin/sh", "-c", LAUNCHER, "sh",
         dirs["etc"], dirs["var-lib"], dirs["var-log"], dirs["tools"], binary],
        cwd=dirs["work"], stdout=log, stderr=subprocess.STDOUT, env=dict(os.environ, NO_COLOR="1"))
    code = 1
    try:
        for _ in range(300):
            if server.poll() is not None:
                raise SystemExit("the server ended at start-up; see " + log.name)
            try:
                socket.create_connection((HOST, stream_port), timeout=1).close()
                break
            except OSError:
                time.sleep(0.1)
        time.sleep(3)
        idle = 0
        for _ in range(10):
            idle = max(idle, rss_kib(server.pid))
            time.sleep(0.2)

        stats = Stats()
        until = time.monotonic() + args.duration
        workers = ([threading.Thread(target=h1_large_body, args=(stream_port, until, stats)) for _ in range(100)] +
                   [threading.Thread(target=h1_slow_body, args=(stream_port, until, stats)) for _ in range(200)] +
                   [threading.Thread(target=h2_streams, args=(stream_port, until, stats)) for _ in range(20)])
        for w in workers:
            w.daemon = True
            w.start()
        peak = idle
        while time.monotonic() < until:
            peak = max(peak, rss_kib(server.pid))
            time.sleep(0.5)
        for w in workers:
            w.join(timeout=10)
        time.sleep(10)
        after = rss_kib(server.pid)
        alive = server.poll() is None

        print(f"server: {binary}")
        for key in sorted(stats.counts):
            print(f"  {key}: {stats.counts[key]}")
        print(f"RESULT idle_rss_mib={idle / 1024:.1f} peak_rss_mib={peak / 1024:.1f} "
              f"after_rss_mib={after / 1024:.1f} peak_over_idle={peak / idle:.2f} server_alive={alive}")
        code = 0 if alive and peak < 2 * idle else 1
        print("PASS: peak under twice the idle figure" if code == 0 else "FAIL: peak at or over twice idle")
    finally:
        server.terminate()
        try:
            server.wait(timeout=10)
        except subprocess.TimeoutExpired:
            server.kill()
            server.wait()
        log.close()
        shutil.rmtree(root, ignore_errors=True)
    return code


if __name__ == "__main__":
    sys.exit(main())
