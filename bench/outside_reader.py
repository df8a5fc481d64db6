"""An outside reader of data.db for bench/compare.sh: after 5 s it holds a read
transaction for HOLD seconds, then lets go (none with HOLD 0); all along (LOAD seconds) it samples the
newest stored request row every 100 ms and the WAL's size, then 60 s after the end
the WAL's size once more.

    outside_reader.py DB LOAD HOLD   ->   RESULT gap_ms=.. wal_peak_mb=.. wal_after_mb=..
"""
import os
import sqlite3
import sys
import threading
import time

path, load_s, hold_s = sys.argv[1], float(sys.argv[2]), float(sys.argv[3])


def newest():
    try:
        db = sqlite3.connect("file:%s?mode=ro" % path, uri=True, timeout=1)
        try:
            return db.execute("SELECT coalesce(max(id), 0) FROM client_requests").fetchone()[0]
        finally:
            db.close()
    except sqlite3.Error:
        return None


def wal():
    try:
        return os.path.getsize(path + "-wal")
    except OSError:
        return 0


def reader():
    time.sleep(5)
    db = sqlite3.connect(path, timeout=10, isolation_level=None)
    db.execute("BEGIN")
    db.execute("SELECT count(*) FROM client_requests").fetchone()
    time.sleep(hold_s)
    db.execute("COMMIT")
    db.close()


t = threading.Thread(target=reader if hold_s > 0 else lambda: None)
t.start()
start = time.monotonic()
last, moved, gap, peak = newest(), start, 0.0, 0
while time.monotonic() - start < load_s:
    time.sleep(0.1)
    n, now = newest(), time.monotonic()
    peak = max(peak, wal())
    if os.environ.get("READER_TRACE") and int(now * 10) % 10 == 0:
        print("t=%.1f newest=%s wal_mb=%d" % (now - start, n, wal() >> 20), file=sys.stderr)
    if n is not None and n != last:
        last, moved = n, now
    gap = max(gap, now - moved)
t.join()
time.sleep(60)
print("RESULT gap_ms=%d wal_peak_mb=%d wal_after_mb=%d" % (gap * 1000, peak >> 20, wal() >> 20))
