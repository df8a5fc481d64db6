#!/usr/bin/env bash
# Serves one 2 MB body over loopback from our HTTP server and from nginx (same file, from
# its page cache) and loads both with wrk (HTTP/1.1, 64 connections) and h2load (HTTP/2
# prior knowledge), printing requests per second and latency percentiles side by side.
#
# Usage: bench/http_serve_bench.sh [BUILD_DIR]   (default: build/release)
# Env:   DURATION (seconds per run, default 10), THREADS (server threads / nginx workers, default nproc)
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD_DIR="${1:-$ROOT/build/release}"
DURATION="${DURATION:-10}"
THREADS="${THREADS:-$(nproc)}"
PORT_OURS="${PORT_OURS:-18481}"
PORT_NGINX="${PORT_NGINX:-18482}"
PORT_NGINX_H2="${PORT_NGINX_H2:-18483}"

for tool in wrk h2load nginx python3; do
  command -v "$tool" >/dev/null || { echo "missing tool: $tool" >&2; exit 1; }
done

if [ ! -x "$BUILD_DIR/bench/http_static_bench_server" ]; then
  cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$BUILD_DIR" --target http_static_bench_server >/dev/null
fi
SERVER="$BUILD_DIR/bench/http_static_bench_server"

WORK="$(mktemp -d /tmp/pelorin-http-bench.XXXXXX)"
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${PIDS[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT

# The same 2 MB body for both servers.
mkdir -p "$WORK/www" "$WORK/logs"
chmod 755 "$WORK" "$WORK/www"  # nginx workers run as another user
python3 -c "import sys; sys.stdout.buffer.write(bytes((97 + i % 26) for i in range(2*1024*1024)))" > "$WORK/www/body.bin"
chmod 644 "$WORK/www/body.bin"

cat > "$WORK/nginx.conf" <<CONF
worker_processes $THREADS;
pid $WORK/nginx.pid;
error_log $WORK/logs/error.log warn;
daemon off;
events { worker_connections 4096; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 1000000;
  client_body_temp_path $WORK/tmp_body;
  proxy_temp_path $WORK/tmp_proxy;
  fastcgi_temp_path $WORK/tmp_fastcgi;
  uwsgi_temp_path $WORK/tmp_uwsgi;
  scgi_temp_path $WORK/tmp_scgi;
  server {
    listen 127.0.0.1:$PORT_NGINX;
    root $WORK/www;
    location / { try_files /body.bin =404; default_type application/octet-stream; }
  }
  server {
    listen 127.0.0.1:$PORT_NGINX_H2 http2;
    root $WORK/www;
    location / { try_files /body.bin =404; default_type application/octet-stream; }
  }
}
CONF

"$SERVER" "$PORT_OURS" "$THREADS" > "$WORK/ours.out" 2>&1 &
PIDS+=($!)
nginx -c "$WORK/nginx.conf" -e "$WORK/logs/error.log" &
PIDS+=($!)

wait_port() {
  for _ in $(seq 1 100); do
    if curl -s -o /dev/null "http://127.0.0.1:$1/body.bin"; then return 0; fi
    sleep 0.1
  done
  echo "server on port $1 did not come up" >&2
  exit 1
}
wait_port "$PORT_OURS"
wait_port "$PORT_NGINX"
# Warm the page cache and both servers.
curl -s -o /dev/null "http://127.0.0.1:$PORT_NGINX/body.bin"
curl -s -o /dev/null "http://127.0.0.1:$PORT_OURS/body.bin"

run_wrk() {  # name port
  local out
  out="$(wrk -t 4 -c 64 -d "${DURATION}s" --latency "http://127.0.0.1:$2/body.bin")"
  local rps p50 p90 p99
  rps="$(awk '/Requests\/sec/ {print $2}' <<<"$out")"
  p50="$(awk '$1=="50%" {print $2}' <<<"$out")"
  p90="$(awk '$1=="90%" {print $2}' <<<"$out")"
  p99="$(awk '$1=="99%" {print $2}' <<<"$out")"
  printf "%-8s %-22s %12s %10s %10s %10s\n" "$1" "wrk http/1.1 c=64" "$rps" "$p50" "$p90" "$p99"
}

run_h2load() {  # name port
  local log="$WORK/h2load-$1.log" out
  out="$(h2load -c 16 -m 4 -t 4 -D "$DURATION" --warm-up-time=1 --log-file="$log" "http://127.0.0.1:$2/body.bin")"
  local rps
  rps="$(awk '/^finished in/ {gsub(",", "", $4); print $4}' <<<"$out")"
  local fails
  fails="$(awk '/^requests:/ {print $8, $9}' <<<"$out")"
  # Third column: microseconds until the end of the response.
  local pct
  pct="$(cut -f3 "$log" | sort -n | awk '{v[NR]=$1} END {
      if (NR == 0) { print "- - -"; exit }
      p50=v[int(NR*0.50)>0?int(NR*0.50):1]; p90=v[int(NR*0.90)>0?int(NR*0.90):1]; p99=v[int(NR*0.99)>0?int(NR*0.99):1];
      printf "%.2fms %.2fms %.2fms", p50/1000, p90/1000, p99/1000 }')"
  printf "%-8s %-22s %12s %10s %10s %10s   (%s)\n" "$1" "h2load h2c c=16 m=4" "$rps" $pct "$fails"
}

echo "2 MB body over loopback, ${DURATION}s per run, $THREADS server threads / nginx workers"
printf "%-8s %-22s %12s %10s %10s %10s\n" "server" "load" "req/s" "p50" "p90" "p99"
run_wrk pelorin "$PORT_OURS"
run_wrk nginx "$PORT_NGINX"
run_h2load pelorin "$PORT_OURS"
run_h2load nginx "$PORT_NGINX_H2"
