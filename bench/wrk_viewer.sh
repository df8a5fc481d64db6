#!/usr/bin/env bash
# Loads a running server's viewer URLs with wrk on loopback and prints requests
# per second and latency percentiles for each. With --nginx FILE, nginx serves
# FILE from a private temporary configuration in the same run, as a yardstick.
#
# Usage: bench/wrk_viewer.sh [-d SECONDS] [-c CONNECTIONS] [-t THREADS]
#                            [-H 'Name: value']... [--nginx FILE] URL...
#   e.g. bench/wrk_viewer.sh -d 15 --nginx /tmp/seg.ts \
#          http://127.0.0.1:8080/news/index.m3u8 http://127.0.0.1:8080/news/seg_00001.ts
# Only loopback URLs are accepted. Each run lasts at most 120 seconds.
set -euo pipefail

DURATION=10
CONNECTIONS=32
THREADS=2
NGINX_FILE=""
HEADERS=()
URLS=()

usage() { sed -n '2,11p' "$0" | sed 's/^# \{0,1\}//'; exit "${1:-0}"; }

while [[ $# -gt 0 ]]; do
  case $1 in
    -d) DURATION=$2; shift 2 ;;
    -c) CONNECTIONS=$2; shift 2 ;;
    -t) THREADS=$2; shift 2 ;;
    -H) HEADERS+=("$2"); shift 2 ;;
    --nginx) NGINX_FILE=$2; shift 2 ;;
    -h|--help) usage 0 ;;
    -*) echo "unknown option: $1" >&2; usage 2 ;;
    *) URLS+=("$1"); shift ;;
  esac
done

[[ ${#URLS[@]} -gt 0 || -n $NGINX_FILE ]] || usage 2
[[ $DURATION =~ ^[0-9]+$ && $DURATION -ge 1 && $DURATION -le 120 ]] || { echo "-d must be 1..120 seconds" >&2; exit 2; }
[[ $CONNECTIONS =~ ^[0-9]+$ && $CONNECTIONS -ge 1 && $CONNECTIONS -le 10000 ]] || { echo "-c must be 1..10000" >&2; exit 2; }
[[ $THREADS =~ ^[0-9]+$ && $THREADS -ge 1 && $THREADS -le 64 ]] || { echo "-t must be 1..64" >&2; exit 2; }
(( CONNECTIONS >= THREADS )) || CONNECTIONS=$THREADS
command -v wrk >/dev/null || { echo "wrk is missing (apt-get install wrk)" >&2; exit 1; }

# Load goes to this machine only.
for url in "${URLS[@]}"; do
  host=$(sed -E 's#^https?://(\[[^]]*\]|[^/:]*).*#\1#' <<<"$url")
  case $host in
    127.*|localhost|'[::1]') ;;
    *) echo "refusing non-loopback URL: $url" >&2; exit 2 ;;
  esac
done

WORK=$(mktemp -d /tmp/pelorin-wrk.XXXXXX)
NGINX_PID=""
cleanup() {
  if [[ -n $NGINX_PID ]]; then
    kill "$NGINX_PID" 2>/dev/null || true
    wait "$NGINX_PID" 2>/dev/null || true
  fi
  rm -rf "$WORK"
}
trap cleanup EXIT

# wrk reports through this script: one line of key=value pairs after the run.
cat >"$WORK/report.lua" <<'LUA'
done = function(summary, latency, requests)
  local secs = summary.duration / 1e6
  local e = summary.errors
  io.write(string.format(
    "RESULT rps=%.1f mbps=%.1f p50=%d p90=%d p99=%d p999=%d max=%d requests=%d errors=%d non2xx=%d\n",
    summary.requests / secs, summary.bytes / secs / 1e6,
    latency:percentile(50), latency:percentile(90), latency:percentile(99), latency:percentile(99.9),
    latency.max, summary.requests, e.connect + e.read + e.write + e.timeout, e.status))
end
LUA

TARGETS=("${URLS[@]}")
LABELS=("${URLS[@]}")

if [[ -n $NGINX_FILE ]]; then
  [[ -f $NGINX_FILE ]] || { echo "no such file: $NGINX_FILE" >&2; exit 2; }
  command -v nginx >/dev/null || { echo "nginx is missing (apt-get install nginx-light)" >&2; exit 1; }
  mkdir -p "$WORK/www" "$WORK/logs"
  name=$(basename "$NGINX_FILE")
  cp "$NGINX_FILE" "$WORK/www/$name"
  # nginx workers drop root; they must be able to read the copy.
  chmod 0755 "$WORK" "$WORK/www"
  chmod 0644 "$WORK/www/$name"
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  cat >"$WORK/nginx.conf" <<CONF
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
  types { application/vnd.apple.mpegurl m3u8; video/mp2t ts; application/dash+xml mpd; video/iso.segment m4s; }
  default_type application/octet-stream;
  server {
    listen 127.0.0.1:$port;
    root $WORK/www;
  }
}
CONF
  nginx -p "$WORK" -c "$WORK/nginx.conf" -e "$WORK/logs/error.log" &
  NGINX_PID=$!
  for _ in $(seq 50); do
    curl -fs --noproxy '*' -o /dev/null "http://127.0.0.1:$port/$name" && break
    sleep 0.1
  done
  TARGETS+=("http://127.0.0.1:$port/$name")
  LABELS+=("nginx: $name")
fi

wrk_headers=()
for h in "${HEADERS[@]}"; do wrk_headers+=(-H "$h"); done

printf '%-60s %10s %9s %9s %9s %9s %9s %8s\n' target req/s MB/s p50 p90 p99 p99.9 errors
for i in "${!TARGETS[@]}"; do
  url=${TARGETS[$i]}
  out=$(timeout $((DURATION + 30)) wrk -t "$THREADS" -c "$CONNECTIONS" -d "${DURATION}s" --timeout 10s \
          "${wrk_headers[@]}" -s "$WORK/report.lua" "$url" 2>&1) || {
    echo "wrk failed for $url:" >&2
    echo "$out" >&2
    continue
  }
  line=$(grep '^RESULT ' <<<"$out" || true)
  if [[ -z $line ]]; then
    echo "no result for $url:" >&2
    echo "$out" >&2
    continue
  fi
  val() { sed -E "s/.* $1=([^ ]*).*/\1/" <<<"$line"; }
  us() { awk -v v="$1" 'BEGIN { if (v >= 1000) printf "%.2fms", v / 1000; else printf "%dus", v }'; }
  printf '%-60s %10s %9s %9s %9s %9s %9s %8s\n' "${LABELS[$i]:0:60}" "$(val rps)" "$(val mbps)" \
    "$(us "$(val p50)")" "$(us "$(val p90)")" "$(us "$(val p99)")" "$(us "$(val p999)")" \
    "$(( $(val errors) + $(val non2xx) ))"
done
