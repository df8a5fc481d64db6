#!/usr/bin/env bash
# Pelorin beside nginx on this machine, in one run: a live ffmpeg channel is ingested
# by the release binary, then the same loads go to Pelorin and to nginx serving copies
# of what Pelorin served. Prints each figure beside its reference and the ratio. A row
# whose replies were not all 2xx (or that had socket errors) FAILS, and its rate counts
# the 2xx replies only: a fast error page is never throughput. Exit status 1 when any
# row failed.
#
# Usage: bench/compare.sh [BUILD_DIR]        (default: build/rel, a Release build)
# Env:   DURATION  seconds per load (default 8)     CONNECTIONS  wrk connections (default 64)
#        WRK_THREADS (default 4)                    INGEST_CHANNELS (default 10)
#        INGEST_SECONDS CPU window (default 20)     SKIP_INGEST=1 leaves the ingest row out
#        INGEST_WARMUP seconds before that window, both sides (default 4; past 60 the server's
#                      buffers are full and recycled, its steady state)
#        HELD  connections held open (default 10000; 0 leaves the row out)
#        RATE  steady viewer requests per second, half playlists and half segments (default
#              10000, a multiple of 100; 0 leaves the row out)   RATE_SECONDS (default 10)
#        SKIP_VIEWER=1 leaves the viewer rows (segment, playlist, steady, held) out
#        VIEWER_ROWS which of the saturating viewer rows run (default "segment h2 playlist"; the
#                      writer ceiling row goes with playlist)
#        CEILING_SECONDS minimum time of the writer ceiling bench (default 3)
#        CEILING_BENCH that bench program (default BUILD_DIR/bench/db_writer_bench)
#        KEEP_WORK a folder the run's work folder (each server's log and data) is copied to
#        Any single row runs alone with the others' switches off, e.g. the playlist row and
#        the writer ceiling: VIEWER_ROWS=playlist RATE=0 HELD=0 SLOW_DISK_SECONDS=0 OUTSIDE_READER_SECONDS=0
#        SKIP_INGEST=1 IDLE_CHANNELS=0 SCALE_CHANNELS=0 bench/compare.sh
#        SLOW_DISK_SECONDS wrk -c SLOW_DISK_CONNECTIONS (default 128) on a name not configured while a
#                      second process holds data.db's write lock 450 ms of every 500 ms (default 20;
#                      0 leaves the row out)
#        OUTSIDE_READER_SECONDS how long a second process holds a read transaction on data.db
#                      while wrk -c OUTSIDE_READER_CONNECTIONS (default 128) asks for a name not
#                      configured, and 30 s more (default 60; 0 leaves the row out), each connection
#                      pausing OUTSIDE_READER_DELAY_MS before a request (default 5: a load below
#                      saturation, about 20,000 req/s; 0 saturates)
#        IDLE_CHANNELS channels with nothing due (default 100; 0 leaves the row out)
#        IDLE_SECONDS window (default 20)           IDLE_TARGET the idle source's target duration (default 60)
#        SCALE_CHANNELS channels of a 5 Mbit/s source (default 200; 0 leaves the row out)
#        SCALE_SECONDS window (default 30)          SCALE_BUFFER_SIZE buffer_size setting there (default 10)
#        SCALE_REF_COPIES ffmpeg copies of that source as the reference (default 20)
#        SCALE_WARMUP seconds between the last channel's first segment and the window (default 6)
# Needs root (private mount namespace, as the tests), ffmpeg, nginx (nginx-light), wrk,
# h2load (nghttp2-client), curl and python3, and BUILD_DIR/bench/db_writer_bench for the
# writer ceiling (ninja -C BUILD_DIR pelorin db_writer_bench). Loopback only.
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD_DIR="${1:-$ROOT/build/rel}"
# Absolute: the server runs from a folder of its own.
[[ -d $BUILD_DIR ]] && BUILD_DIR="$(cd "$BUILD_DIR" && pwd)"
BIN="$BUILD_DIR/pelorin"
DURATION="${DURATION:-8}"
CONNECTIONS="${CONNECTIONS:-64}"
WRK_THREADS="${WRK_THREADS:-4}"
INGEST_CHANNELS="${INGEST_CHANNELS:-10}"
INGEST_SECONDS="${INGEST_SECONDS:-20}"
HELD="${HELD:-10000}"
RATE="${RATE:-10000}"
RATE_SECONDS="${RATE_SECONDS:-10}"
SLOW_DISK_SECONDS="${SLOW_DISK_SECONDS:-20}"
SLOW_DISK_CONNECTIONS="${SLOW_DISK_CONNECTIONS:-128}"
OUTSIDE_READER_SECONDS="${OUTSIDE_READER_SECONDS:-60}"
OUTSIDE_READER_CONNECTIONS="${OUTSIDE_READER_CONNECTIONS:-128}"
OUTSIDE_READER_DELAY_MS="${OUTSIDE_READER_DELAY_MS:-5}"
IDLE_CHANNELS="${IDLE_CHANNELS:-100}"
IDLE_SECONDS="${IDLE_SECONDS:-20}"
IDLE_TARGET="${IDLE_TARGET:-60}"
SCALE_CHANNELS="${SCALE_CHANNELS:-200}"
SCALE_SECONDS="${SCALE_SECONDS:-30}"
SCALE_BUFFER_SIZE="${SCALE_BUFFER_SIZE:-10}"
SCALE_REF_COPIES="${SCALE_REF_COPIES:-20}"
SCALE_WARMUP="${SCALE_WARMUP:-6}"
VIEWER_ROWS="${VIEWER_ROWS:-segment h2 playlist}"
CEILING_SECONDS="${CEILING_SECONDS:-3}"
CEILING_BENCH="${CEILING_BENCH:-$BUILD_DIR/bench/db_writer_bench}"
wants_row() { [[ " $VIEWER_ROWS " == *" $1 "* ]]; }
TOKEN="bench-token-0123456789abcdef"

for tool in ffmpeg nginx wrk h2load curl python3 unshare sqlite3; do
  command -v "$tool" >/dev/null || { echo "missing tool: $tool (apt-get install ffmpeg nginx-light wrk nghttp2-client sqlite3)" >&2; exit 1; }
done
[[ -x $BIN ]] || { echo "no release binary at $BIN (cmake -B build/rel -DCMAKE_BUILD_TYPE=Release -DPELORIN_SANITIZE=OFF && ninja -C build/rel pelorin)" >&2; exit 1; }
if [[ ${SKIP_VIEWER:-0} != 1 ]] && wants_row playlist && [[ ! -x $CEILING_BENCH ]]; then
  echo "no writer ceiling bench at $CEILING_BENCH (ninja -C $BUILD_DIR db_writer_bench)" >&2; exit 1
fi
[[ $(id -u) -eq 0 ]] || { echo "run as root: the server runs in a private mount namespace" >&2; exit 1; }

WORK="$(mktemp -d /tmp/pelorin-compare.XXXXXX)"
chmod 755 "$WORK"
PIDS=()
stop_pid() { kill "$1" 2>/dev/null || true; wait "$1" 2>/dev/null || true; }
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${PIDS[@]}"; do wait "$p" 2>/dev/null || true; done
  [[ -n ${KEEP_WORK:-} ]] && cp -r "$WORK" "$KEEP_WORK"; rm -rf "$WORK"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
NGINX_PORT=$(free_port)
NGINX_H2_PORT=$(free_port)
ADMIN_PORT=$(free_port)
STREAM_PORT=$(free_port)
SSL_PORT=$(free_port)

# ---- the live source: ffmpeg writes HLS, nginx serves it ----
mkdir -p "$WORK/src" "$WORK/www" "$WORK/logs" "$WORK/tmp"
chmod 755 "$WORK/src" "$WORK/www"
ffmpeg -nostdin -loglevel error -re -f lavfi -i "testsrc2=size=640x360:rate=25" \
  -f lavfi -i "sine=frequency=440:sample_rate=48000" \
  -c:v libx264 -preset veryfast -tune zerolatency -b:v 800k -maxrate 800k -bufsize 1600k -g 50 -keyint_min 50 \
  -sc_threshold 0 -pix_fmt yuv420p -c:a aac -b:a 96k \
  -f hls -hls_time 2 -hls_list_size 10 -hls_flags delete_segments+temp_file \
  -hls_segment_filename "$WORK/src/seg_%05d.ts" "$WORK/src/index.m3u8" >"$WORK/logs/ffmpeg.log" 2>&1 &
PIDS+=($!)

# nginx as root so that it reads the private work folder (otherwise it answers 403, fast).
cat >"$WORK/nginx.conf" <<CONF
user root;
worker_processes auto;
pid $WORK/nginx.pid;
error_log $WORK/logs/nginx-error.log warn;
daemon off;
events { worker_connections 16384; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 1000000;
  client_body_temp_path $WORK/tmp/body;
  proxy_temp_path $WORK/tmp/proxy;
  fastcgi_temp_path $WORK/tmp/fastcgi;
  uwsgi_temp_path $WORK/tmp/uwsgi;
  scgi_temp_path $WORK/tmp/scgi;
  types { application/vnd.apple.mpegurl m3u8; video/mp2t ts; }
  default_type application/octet-stream;
  server {
    listen 127.0.0.1:$NGINX_PORT;
    location /src/ { alias $WORK/src/; }
    location /ref/ { alias $WORK/www/; }
  }
  server {
    listen 127.0.0.1:$NGINX_H2_PORT http2;
    location /ref/ { alias $WORK/www/; }
  }
}
CONF
nginx -c "$WORK/nginx.conf" -e "$WORK/logs/nginx-error.log" &
PIDS+=($!)

wait_for() {  # description seconds command...
  local what=$1 secs=$2
  shift 2
  for _ in $(seq 1 $((secs * 5))); do
    if "$@" >/dev/null 2>&1; then return 0; fi
    sleep 0.2
  done
  echo "timed out waiting for $what" >&2
  [[ -n ${PELORIN_OUT:-} && -f $PELORIN_OUT ]] && { echo "---- server output, last lines ----" >&2; tail -n 30 "$PELORIN_OUT" >&2; }
  exit 1
}
wait_for "the ffmpeg source" 30 grep -q '^seg_' "$WORK/src/index.m3u8"
SOURCE_HTTP="http://127.0.0.1:$NGINX_PORT/src/index.m3u8"
SOURCE_URL="hls://127.0.0.1:$NGINX_PORT/src/index.m3u8"  # the server's scheme for HLS over HTTP

# ---- the server, in a private mount namespace like the tests' ----
PELORIN_PID=""
start_pelorin() {  # channels-json [extra settings, as '"key": value, ']
  local run="$WORK/run-$RANDOM"
  mkdir -p "$run/etc" "$run/lib" "$run/log" "$run/bin"
  cat >"$run/etc/settings.json" <<JSON
{${2:-}"address": "127.0.0.1", "admin_path": "admin", "admin_port": $ADMIN_PORT, "stream_port": $STREAM_PORT,
 "stream_port_ssl": $SSL_PORT, "log_level": "info", "log_rotation_days": 7, "log_rotation_stats": 7,
 "admin_username": "admin", "admin_password": "bench-password", "admin_token": "$TOKEN",
 "token_api_url": "http://127.0.0.1:9/token", "allow_no_token": false, "max_sessions_per_token": 100,
 "disk_limit": 99, "archive_path": ["/var/lib/pelorin/archive"]}
JSON
  printf '%s\n' "$1" >"$run/etc/channels.json"
  (cd "$run" && exec "$ROOT/scripts/private-folders" /etc/pelorin="$run/etc" /var/lib/pelorin="$run/lib" \
     /var/log/pelorin="$run/log" /usr/lib/pelorin/bin="$run/bin" -- /usr/bin/env NO_COLOR=1 "$BIN") \
    >"$run/server.out" 2>&1 &
  PELORIN_PID=$!
  PIDS+=("$PELORIN_PID")
  PELORIN_OUT="$run/server.out"
}
channel_json() {  # name [source url]
  printf '{"name": "%s", "title": "%s", "source_urls": ["%s"], "active_source_index": 0, "is_active": true,
   "status": "always_active", "enable_archive": false, "archive_duration_hours": 1, "transcode": false}' \
    "$1" "$1" "${2:-$SOURCE_URL}"
}

PLAYLIST_URL="http://127.0.0.1:$STREAM_PORT/bench/index.m3u8?token=$TOKEN"
has_segments() { curl -fs --noproxy '*' "$PLAYLIST_URL" | grep -q '\.ts'; }

# The newest segment of the window and a copy for nginx, taken again before each
# segment load so that it stays in the server's cache for the whole load.
pick_segment() {
  curl -fs --noproxy '*' -o "$WORK/www/index.m3u8" "$PLAYLIST_URL"
  SEGMENT_URI=$(grep -v '^#' "$WORK/www/index.m3u8" | grep '\.ts' | tail -n 1)
  SEGMENT_URL="http://127.0.0.1:$STREAM_PORT/bench/$SEGMENT_URI"
  curl -fs --noproxy '*' -o "$WORK/www/seg.ts" "$SEGMENT_URL"
  chmod 644 "$WORK/www/"*
  SEG_BYTES=$(stat -c %s "$WORK/www/seg.ts")
}
REF_SEGMENT="http://127.0.0.1:$NGINX_PORT/ref/seg.ts"
REF_PLAYLIST="http://127.0.0.1:$NGINX_PORT/ref/index.m3u8"
REF_SEGMENT_H2="http://127.0.0.1:$NGINX_H2_PORT/ref/seg.ts"

cat >"$WORK/report.lua" <<'LUA'
done = function(summary, latency, requests)
  local e = summary.errors
  io.write(string.format(
    "RESULT rps=%.1f p50=%d requests=%d errors=%d non2xx=%d connect=%d read=%d write=%d timeout=%d\n",
    (summary.requests - e.status) / (summary.duration / 1e6), latency:percentile(50), summary.requests,
    e.connect + e.read + e.write + e.timeout, e.status, e.connect, e.read, e.write, e.timeout))
end
LUA

# Prints "rps p50_us bad" for one load; rps counts the 2xx replies only.
load_wrk() {  # url connections
  local out line
  out=$(timeout $((DURATION + 30)) wrk -t "$WRK_THREADS" -c "$2" -d "${DURATION}s" --timeout 10s \
        -s "$WORK/report.lua" "$1" 2>&1) || true
  line=$(grep '^RESULT ' <<<"$out" || true)
  [[ -n $line ]] || { echo "0 0 unknown"; return; }
  val() { sed -E "s/.* $1=([^ ]*).*/\1/" <<<"$line"; }
  local bad=$(( $(val errors) + $(val non2xx) ))
  if (( bad != 0 )); then
    echo "$1: $(val non2xx) non-2xx replies; socket errors connect $(val connect), read $(val read), write $(val write), timeout $(val timeout)" >&2
    status_breakdown "$1"
  fi
  echo "$(val rps) $(val p50) $bad $(val requests)"
}
# What the failed replies were: 200 requests, 32 at a time, counted by status.
status_breakdown() {
  echo "status codes of 200 requests to $1:" >&2
  local h2=()
  [[ ${H2:-0} == 1 ]] && h2=(--http2-prior-knowledge)
  seq 200 | xargs -P 32 -I{} curl -s "${h2[@]}" --noproxy '*' -o /dev/null -w '%{http_code}\n' "$1" | sort | uniq -c >&2
}
load_h2() {  # url
  local out rps bad
  out=$(timeout $((DURATION + 30)) h2load -c 16 -m 8 -t "$WRK_THREADS" -D "$DURATION" --warm-up-time=1 "$1" 2>&1) || true
  # Successful replies only: a fast error page is no throughput.
  rps=$(awk '/^finished in/ {gsub(",", "", $4); all = $4} /^requests:/ {n = $2}
             /^status codes:/ {ok = $3} END {if (n > 0) printf "%.2f", all * ok / n}' <<<"$out")
  # Failed requests (h2load counts errors, time-outs and 4xx/5xx replies there) and 3xx replies.
  bad=$(awk '/^requests:/ {f = $10} /^status codes:/ {s = $5} END {print f + s}' <<<"$out")
  total=$(awk '/^requests:/ {print $2}' <<<"$out")
  [[ -n $rps && -n $bad ]] || { echo "0 0 unknown"; return; }
  if (( bad != 0 )); then
    grep -E '^(requests|status codes):' <<<"$out" >&2
    H2=1 status_breakdown "$1"
  fi
  echo "$rps 0 $bad ${total:-0}"
}

FAILED=0
printf '\n%-44s %12s %9s %12s %9s %7s  %s\n' load pelorin p50 reference p50 ratio verdict
row() {  # label "ours" "ref" min_ratio
  local label=$1 ours=($2) ref=($3) min=$4 ratio verdict=ok
  ratio=$(awk -v a="${ours[0]}" -v b="${ref[0]}" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }')
  if [[ ${ours[2]} != 0 ]]; then
    verdict="FAIL: ${ours[2]} replies not 2xx or failed"
    [[ ${ours[3]:-0} -gt 0 ]] 2>/dev/null &&
      verdict+=" ($(awk -v b="${ours[2]}" -v n="${ours[3]}" 'BEGIN { printf "%.1f", b / n * 100 }') % of ${ours[3]})"
    FAILED=1
  elif [[ ${ref[2]} != 0 ]]; then verdict="FAIL: reference had ${ref[2]} bad replies"; FAILED=1
  elif awk -v r="$ratio" -v m="$min" 'BEGIN { exit !(r + 0 < m + 0) }'; then verdict="below ${min}x"; fi
  us() { awk -v v="$1" 'BEGIN { if (v == 0) print "-"; else if (v >= 1000) printf "%.1fms", v / 1000; else printf "%dus", v }'; }
  printf '%-44s %12s %9s %12s %9s %7s  %s\n' "$label" "${ours[0]}" "$(us "${ours[1]}")" "${ref[0]}" \
    "$(us "${ref[1]}")" "$ratio" "$verdict"
}

# WARN and ERROR lines the server wrote after a given line.
problem_lines() {  # from_line
  local lines
  lines=$(tail -n +"$(( $1 + 1 ))" "$PELORIN_OUT" | grep -E '^[^ ]+ +(WARN|ERROR) ' || true)
  [[ -z $lines ]] && { echo 0; return; }
  head -n 5 <<<"$lines" >&2
  wc -l <<<"$lines"
}
line_count() { wc -l <"$PELORIN_OUT"; }

# Many idle keep-alive connections: every one answered twice, memory per held connection.
# Then, 10 s after they all closed, how far RSS stays above where it began.
held() {  # url pids... -> "per_conn_bytes ok failed kib_above_start_after_close"
  local out line
  out=$(python3 "$ROOT/bench/held_connections.py" "$1" "$HELD" 5 "${@:2}" 2>&1) || true
  line=$(grep '^RESULT ' <<<"$out" || true)
  [[ -n $line ]] || { echo "$out" >&2; echo "0 0 $HELD 0"; return; }
  val() { sed -E "s/.* $1=([^ ]*).*/\1/" <<<"$line"; }
  echo "$(val per_conn_bytes) $(val ok) $(val failed) $(( $(val rss_after_kib) - $(val rss_before_kib) ))"
}
if [[ ${SKIP_VIEWER:-0} != 1 ]]; then
  start_pelorin "[$(channel_json bench)]"
  wait_for "the server's live playlist" 60 has_segments
  # Four segments in, so the one we load stays in the window for the whole run.
  wait_for "a fuller window" 30 bash -c "[[ \$(curl -fs --noproxy '*' '$PLAYLIST_URL' | grep -c '\.ts') -ge 4 ]]"

  pick_segment
  # Warm both sides.
  curl -fs --noproxy '*' -o /dev/null "$REF_SEGMENT"
  curl -fs --noproxy '*' -o /dev/null "$SEGMENT_URL"

  PELORIN_DB="$(dirname "$PELORIN_OUT")/lib/data/data.db"
  db_rows() {  # table
    sqlite3 "file:$PELORIN_DB?mode=ro" "SELECT coalesce(max(id), 0) FROM $1" 2>/dev/null || echo 0
  }
  # Log records stored so far: every row of the log tables, and one session record per
  # request row (each viewer request queues one; a session's records of one
  # transaction share its row).
  stored_records() {
    local n=0 t
    for t in system_logs stream_logs client_requests client_responses; do n=$(( n + $(db_rows "$t") )); done
    echo $(( n + $(db_rows client_requests) ))
  }
  if wants_row segment; then
    pick_segment
    row "segment ${SEG_BYTES}B http/1.1 c=$CONNECTIONS (req/s)" "$(load_wrk "$SEGMENT_URL" "$CONNECTIONS")" \
      "$(load_wrk "$REF_SEGMENT" "$CONNECTIONS")" 0.8
  fi
  if wants_row h2; then
    pick_segment
    row "segment http/2 h2load c=16 m=8 (req/s)" "$(load_h2 "http://127.0.0.1:$STREAM_PORT/bench/$SEGMENT_URI")" \
      "$(load_h2 "$REF_SEGMENT_H2")" 0.8
  fi
  overload_from=$(line_count)
  overload_to=$overload_from
  if wants_row playlist; then
    pick_segment  # a fresh static copy of the playlist
    sleep 2  # what the loads before left for the writer is written first
    overload_from=$(line_count)
    rec_a=$(stored_records); t_a=$(date +%s.%N)
    ours_playlist=$(load_wrk "$PLAYLIST_URL" "$CONNECTIONS")
    rec_b=$(stored_records); t_b=$(date +%s.%N)
    row "live playlist http/1.1 c=$CONNECTIONS (req/s)" "$ours_playlist" \
      "$(load_wrk "$REF_PLAYLIST" "$CONNECTIONS")" 0.5
    overload_to=$(line_count)

    # The writer ceiling: what one thread gets into SQLite with the writer's schema,
    # pragmas and statements (bench/db_writer_bench.cpp, BM_WriterCeiling), beside
    # the records per second the server stored while the playlist row ran.
    stored_rate=$(awk -v n=$(( rec_b - rec_a )) -v a="$t_a" -v b="$t_b" 'BEGIN { printf "%.0f", n / (b - a) }')
    ceiling_json=$(TMPDIR="$WORK" "$CEILING_BENCH" --benchmark_filter='^BM_WriterCeiling/' \
                     --benchmark_min_time="$CEILING_SECONDS" --benchmark_format=json 2>/dev/null || true)
    ceiling=$(python3 -c 'import json, sys
try:
    runs = json.loads(sys.stdin.read())["benchmarks"]
    print("%.0f" % runs[0]["items_per_second"])  # at the bound the writer keeps on a transaction
except Exception:
    print(0)' <<<"$ceiling_json")
    ratio=$(awk -v a="$stored_rate" -v b="$ceiling" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }')
    verdict=ok
    if [[ $ceiling == 0 ]]; then verdict="FAIL: the ceiling bench gave no figure"; FAILED=1
    elif awk -v r="$ratio" 'BEGIN { exit !(r + 0 < 0.8) }'; then verdict="below 0.8x"; fi
    printf '%-44s %12s %9s %12s %9s %7s  %s\n' "writer ceiling: records/s stored in playlist" "$stored_rate" - \
      "$ceiling" - "$ratio" "$verdict (reference: one-thread bench, same statements)"
    read -r p_rps _ p_bad p_all <<<"$ours_playlist"
    printf '%-44s %12s\n' "  records per 2xx reply, replies refused" \
      "$(awk -v n=$(( rec_b - rec_a )) -v r="$p_rps" -v a="$t_a" -v b="$t_b" 'BEGIN { if (r > 0) printf "%.1f", n / (b - a) / r; else print "-" }'), $p_bad of ${p_all:-?}"
  fi

  # A steady RATE of viewer requests, half playlists and half segments, for
  # RATE_SECONDS: every one validated and logged (one request row, two response rows
  # and two system lines each), none refused, no record lost. nginx takes the same
  # offered load.
  if (( RATE > 0 )); then
    load_rate() {  # playlist-url segment-url -> "req/s bad_replies 2xx_replies started_requests"
      local url outs=() pids=()
      for url in "$1" "$2"; do
        outs+=("$(mktemp)")
        timeout $((RATE_SECONDS + 30)) h2load --h1 -c 50 --rps $(( RATE / 100 )) -D "$RATE_SECONDS" "$url" \
          >"${outs[-1]}" 2>&1 &
        pids+=($!)
      done
      wait "${pids[@]}" || true
      cat "${outs[@]}" | awk '/^requests:/ {f += $10; n += $4} /^status codes:/ {ok += $3; s += $5}
        /^finished in/ {gsub(",", "", $4); r += $4} END {printf "%.0f %d %d %d", r, f + s, ok, n}'
      rm -f "${outs[@]}"
    }
    pick_segment
    sleep 3  # what the loads before left for the writer is written first
    rate_from=$(line_count)
    req_a=$(db_rows client_requests); resp_a=$(db_rows client_responses)
    ours=($(load_rate "$PLAYLIST_URL" "$SEGMENT_URL"))
    sleep 3  # the writer's tick and its last transactions
    req_b=$(db_rows client_requests); resp_b=$(db_rows client_responses)
    rate_problems=$(problem_lines "$rate_from")
    pick_segment  # a fresh static copy for nginx
    ref=($(load_rate "$REF_PLAYLIST" "$REF_SEGMENT"))
    got_req=$(( req_b - req_a )); got_resp=$(( resp_b - resp_a ))
    verdict=ok
    if [[ ${ours[1]} != 0 ]]; then verdict="FAIL: ${ours[1]} replies not 2xx or failed"; FAILED=1
    elif [[ ${ref[1]} != 0 ]]; then verdict="FAIL: reference had ${ref[1]} bad replies"; FAILED=1
    # A request still in flight when h2load stops is served and logged but not counted
    # as a reply: every reply has its rows, and no more rows than requests were sent.
    elif (( got_req < ours[2] || got_req > ours[3] || got_resp != 2 * got_req )); then
      verdict="FAIL: ${ours[2]} replies of ${ours[3]} requests, $got_req request rows, $got_resp response rows"
      FAILED=1
    elif (( rate_problems > 0 )); then verdict="FAIL: $rate_problems WARN/ERROR lines"; FAILED=1; fi
    ratio=$(awk -v a="${ours[0]}" -v b="${ref[0]}" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }')
    printf '%-44s %12s %9s %12s %9s %7s  %s\n' "steady $RATE req/s http/1.1, ${RATE_SECONDS}s (req/s)" "${ours[0]}" - \
      "${ref[0]}" - "$ratio" "$verdict"
    printf '%-44s %12s\n' "  request rows, response rows written" \
      "$got_req, $got_resp (of ${ours[2]} replies, ${ours[3]} requests sent)"
  fi

  if (( HELD > 0 )); then
    ulimit -n "$(ulimit -Hn)"
    nginx_workers=$(pgrep -P "$(cat "$WORK/nginx.pid")" | tr '\n' ' ')
    ours=($(held "$PLAYLIST_URL" "$PELORIN_PID"))
    ref=($(held "$REF_PLAYLIST" $nginx_workers))
    verdict=ok
    if [[ ${ours[2]} != 0 ]]; then verdict="FAIL: ${ours[2]} of $HELD connections failed"; FAILED=1
    elif [[ ${ref[2]} != 0 ]]; then verdict="FAIL: reference lost ${ref[2]} connections"; FAILED=1; fi
    ratio=$(awk -v a="${ours[0]}" -v b="${ref[0]}" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }')
    printf '%-44s %12s %9s %12s %9s %7s  %s\n' "$HELD held connections, RSS bytes/conn" "${ours[0]}" - "${ref[0]}" - \
      "$ratio" "$verdict (lower is better)"
    printf '%-44s %12s %9s %12s %9s %7s  %s\n' "  RSS above start 10 s after they close, KiB" "${ours[3]}" - "${ref[3]}" - - \
      "$( (( ${ours[3]} <= 32768 )) && echo "within 32 MiB" || echo "more than 32 MiB")"
  fi

  # The playlist row drives the server past its log writer on purpose, and a full log
  # channel refuses viewers and says so; what it logged then is shown apart, and only
  # the rest of the run counts against it.
  in_overload() {  # pattern
    (( overload_to > overload_from )) || { echo 0; return; }
    sed -n "$(( overload_from + 1 )),${overload_to}p" "$PELORIN_OUT" | grep -c "$1" || true
  }
  outside() {  # pattern
    echo $(( $(grep -c "$1" "$PELORIN_OUT" || true) - $(in_overload "$1") ))
  }
  LOST=$(outside 'Log channel full or closed')
  # Also the request and response rows refused by a full channel (their requests got 403).
  NO_ROOM=$(outside 'no available capacity')
  LAGGED=$(outside 'Stats channel lagged')
  printf '%-44s %12s   (%s while the playlist row overloaded it)\n' '"Log channel full or closed" lines' "$LOST" \
    "$(in_overload 'Log channel full or closed')"
  printf '%-44s %12s   (%s)\n' '"no available capacity" lines' "$NO_ROOM" "$(in_overload 'no available capacity')"
  printf '%-44s %12s   (%s)\n' '"Stats channel lagged" lines' "$LAGGED" "$(in_overload 'Stats channel lagged')"
  [[ $LOST == 0 && $NO_ROOM == 0 && $LAGGED == 0 ]] || { echo "FAIL: records were lost or statistics lagged"; FAILED=1; }
  stop_pid "$PELORIN_PID"
fi

# ---- slow disk: every request answered has its row, or its refusal line ----
# Requests for a valid name that is not configured are checked, logged and answered
# 404, while a second process holds the database's write lock most of the time. A
# request record the full log channel refused says so ("Failed to log client request");
# every other request answered 404 must have its row. A request whose session check
# could not queue its own records is refused 403 before it is logged (the channel
# sheds there): counted apart, never as accepted. wrk stops with requests in flight,
# which the server still serves and logs: up to one per connection more rows.
cat >"$WORK/statuses.lua" <<'LUA'
local threads = {}
setup = function(thread) table.insert(threads, thread) end
init = function() n404 = 0; n403 = 0; nother = 0 end
response = function(status)
  if status == 404 then n404 = n404 + 1 elseif status == 403 then n403 = n403 + 1 else nother = nother + 1 end
end
-- WRK_DELAY_MS: a pause before each request of a connection, for a load below saturation.
local pause = tonumber(os.getenv("WRK_DELAY_MS") or "")
if pause then delay = function() return pause end end
done = function(summary)
  local a, b, c = 0, 0, 0
  for _, t in ipairs(threads) do a = a + t:get("n404"); b = b + t:get("n403"); c = c + t:get("nother") end
  local e = summary.errors
  io.write(string.format("RESULT requests=%d errors=%d n404=%d n403=%d other=%d\n", summary.requests,
    e.connect + e.read + e.write + e.timeout, a, b, c))
end
LUA
if (( SLOW_DISK_SECONDS > 0 )); then
  start_pelorin "[]"
  SLOW_URL="http://127.0.0.1:$STREAM_PORT/zz/index.m3u8?token=$TOKEN"
  wait_for "the stream port" 30 bash -c "[[ \$(curl -s --noproxy '*' -o /dev/null -w '%{http_code}' '$SLOW_URL') == 404 ]]"
  SLOW_DB="$(dirname "$PELORIN_OUT")/lib/data/data.db"
  slow_rows() { sqlite3 "file:$SLOW_DB?mode=ro" "SELECT count(*) FROM client_requests WHERE stream_name = 'zz'" 2>/dev/null || echo 0; }
  sleep 2
  rows_a=$(slow_rows)
  refused_a=$(grep -c 'Failed to log client request for zz' "$PELORIN_OUT" || true)
  python3 - "$SLOW_DB" "$(( SLOW_DISK_SECONDS + 2 ))" <<'PY' &
import sqlite3, sys, time
db = sqlite3.connect(sys.argv[1], timeout=10, isolation_level=None)
end = time.monotonic() + float(sys.argv[2])
while time.monotonic() < end:
    db.execute("BEGIN IMMEDIATE")
    time.sleep(0.45)
    db.execute("COMMIT")
    time.sleep(0.05)
PY
  locker=$!
  PIDS+=("$locker")
  sleep 1
  out=$(timeout $((SLOW_DISK_SECONDS + 30)) wrk -t "$WRK_THREADS" -c "$SLOW_DISK_CONNECTIONS" -d "${SLOW_DISK_SECONDS}s" \
        --timeout 10s -s "$WORK/statuses.lua" "$SLOW_URL" 2>&1) || true
  wait "$locker" || true
  line=$(grep '^RESULT ' <<<"$out" || true)
  val() { sed -E "s/.* $1=([^ ]*).*/\1/" <<<"$line"; }
  answered=$(val n404); shed=$(val n403); others=$(val other); sockets=$(val errors)
  # The writer catches up once the lock is gone.
  for _ in $(seq 1 60); do
    sleep 1
    rows_b=$(slow_rows)
    [[ $rows_b == "${rows_prev:-}" ]] && break
    rows_prev=$rows_b
  done
  refused=$(( $(grep -c 'Failed to log client request for zz' "$PELORIN_OUT" || true) - refused_a ))
  stored=$(( rows_b - rows_a ))
  accepted=$(( answered - refused ))
  dropped=$(grep -c 'Log batch over' "$PELORIN_OUT" || true)
  verdict=ok
  if [[ -z $line ]]; then verdict="FAIL: wrk gave no result"; FAILED=1
  elif (( stored < accepted || stored > accepted + SLOW_DISK_CONNECTIONS )); then
    verdict="FAIL: $(( accepted - stored )) accepted request rows missing"; FAILED=1
  elif (( dropped > 0 )); then verdict="FAIL: $dropped 'Log batch over' lines"; FAILED=1
  elif (( others > 0 )); then verdict="FAIL: $others replies neither 404 nor 403"; FAILED=1; fi
  printf '%-44s %12s %9s %12s %9s %7s  %s\n' "slow disk: accepted = stored (c=$SLOW_DISK_CONNECTIONS, ${SLOW_DISK_SECONDS}s)" \
    "$stored" - "$accepted" - - "$verdict (rows stored, records accepted)"
  printf '%-44s %12s\n' "  answered 404, of them refused at the channel" "$answered, $refused"
  printf '%-44s %12s\n' "  refused 403 by the session check, socket errors" "$shed, $sockets"
  stop_pid "$PELORIN_PID"
fi

# ---- outside reader: an operator's long read of data.db under viewer load ----
# Requests for a name that is not configured, each checked and logged, for 30 s more
# than a second process holds a read transaction on data.db (OUTSIDE_READER_SECONDS,
# from the 5th second), once without that reader as the reference. The WAL cannot
# start over while it reads; the copying afterwards is the checkpointer's, so the
# reader costs no reply (a 403 is a request whose records found the log channel full:
# at saturation some are refused anyway, the reference says how many) and commits
# never stop. The commit gap is the longest time the newest stored request row did
# not change while wrk ran; the WAL's size is read at its peak and 60 s after the end
# (its bound: 64 MiB).
if (( OUTSIDE_READER_SECONDS > 0 )); then
  load_seconds=$(( OUTSIDE_READER_SECONDS + 30 ))
  reader_load() {  # hold-seconds -> "403s 404s others socket_errors gap_ms wal_peak_mb wal_after_mb wal_lines"
    start_pelorin "[]"
    local url="http://127.0.0.1:$STREAM_PORT/zz/index.m3u8?token=$TOKEN" db out line sampled sampler
    wait_for "the stream port" 30 bash -c "[[ \$(curl -s --noproxy '*' -o /dev/null -w '%{http_code}' '$url') == 404 ]]"
    db="$(dirname "$PELORIN_OUT")/lib/data/data.db"
    python3 "$ROOT/bench/outside_reader.py" "$db" "$load_seconds" "$1" >"$WORK/reader.out" 2>&1 &
    sampler=$!
    PIDS+=("$sampler")
    out=$(WRK_DELAY_MS=$OUTSIDE_READER_DELAY_MS timeout $(( load_seconds + 30 )) \
          wrk -t "$WRK_THREADS" -c "$OUTSIDE_READER_CONNECTIONS" -d "${load_seconds}s" \
          --timeout 10s -s "$WORK/statuses.lua" "$url" 2>&1) || true
    wait "$sampler" || true
    line=$(grep '^RESULT ' <<<"$out" || true)
    sampled=$(grep '^RESULT ' "$WORK/reader.out" || true)
    local wal_lines
    wal_lines=$(grep -c 'WAL' "$PELORIN_OUT" || true)
    stop_pid "$PELORIN_PID"
    [[ -n $line && -n $sampled ]] || { tail -n 3 "$WORK/reader.out" >&2; echo "? ? ? ? ? ? ? ?"; return; }
    val() { sed -E "s/.* $1=([^ ]*).*/\1/" <<<"$line $sampled"; }
    echo "$(val n403) $(val n404) $(val other) $(val errors) $(val gap_ms) $(val wal_peak_mb) $(val wal_after_mb) $wal_lines"
  }
  read -r ref_shed ref_ok ref_other _ ref_gap _ _ _ <<<"$(reader_load 0)"
  read -r shed answered others sockets gap wal_peak wal_after wal_lines <<<"$(reader_load "$OUTSIDE_READER_SECONDS")"
  verdict=ok
  if [[ $shed == "?" || $ref_shed == "?" ]]; then verdict="FAIL: no result"; FAILED=1
  elif (( others > 0 || ref_other > 0 )); then verdict="FAIL: replies neither 404 nor 403"; FAILED=1
  elif (( wal_after > 64 )); then verdict="FAIL: the WAL kept $wal_after MiB"; FAILED=1
  elif (( shed > ref_shed )); then verdict="FAIL: $shed 403s with the reader, $ref_shed without"; FAILED=1; fi
  pct() { awk -v a="$1" -v n="$2" 'BEGIN { printf "%.2f", a / (a + n + 1) * 100 }'; }
  printf '%-44s %12s %9s %12s %9s %7s  %s\n' "outside reader ${OUTSIDE_READER_SECONDS}s: % of replies 403" \
    "$(pct "$shed" "$answered")" - "$(pct "$ref_shed" "$ref_ok")" - - "$verdict (reference: the same load, no reader)"
  printf '%-44s %12s %9s %12s\n' "  replies 403, 404" "$shed, $answered" - "$ref_shed, $ref_ok"
  printf '%-44s %12s %9s %12s\n' "  req/s (c=$OUTSIDE_READER_CONNECTIONS, ${OUTSIDE_READER_DELAY_MS} ms pauses)" \
    "$(( (shed + answered) / load_seconds ))" - "$(( (ref_shed + ref_ok) / load_seconds ))"
  printf '%-44s %12s %9s %12s\n' "  longest commit gap ms" "$gap" - "$ref_gap"
  printf '%-44s %12s\n' "  WAL MiB at peak, 60 s after the end" "$wal_peak, $wal_after"
  printf '%-44s %12s\n' "  server lines about the WAL, socket errors" "$wal_lines, $sockets"
fi

# ---- ingest: CPU of N pass-through channels against N ffmpeg copies ----
cpu_ticks() {  # pids... -> utime+stime of them and their threads
  local total=0 p
  for p in "$@"; do
    [[ -r /proc/$p/stat ]] || continue
    total=$(( total + $(awk '{print $14 + $15}' "/proc/$p/stat") ))
  done
  echo "$total"
}
hz=$(getconf CLK_TCK)
# CPU-s of N `ffmpeg -c copy -f hls` copies of an HLS source over a window. Run it
# in $( ): the copies are ended with the subshell, whatever ends it.
ffmpeg_copies_cpu() {  # url copies seconds tag [warm-up seconds, default 4]
  local ff=() i a b p
  trap 'kill "${ff[@]}" 2>/dev/null || true' EXIT
  for i in $(seq 1 "$2"); do
    mkdir -p "$WORK/$4$i"
    ffmpeg -nostdin -loglevel error -i "$1" -c copy -f hls -hls_time 2 -hls_list_size 10 \
      -hls_flags delete_segments "$WORK/$4$i/index.m3u8" >"$WORK/logs/$4$i.log" 2>&1 &
    ff+=($!)
  done
  sleep "${5:-4}"
  a=$(cpu_ticks "${ff[@]}"); sleep "$3"; b=$(cpu_ticks "${ff[@]}")
  for p in "${ff[@]}"; do stop_pid "$p"; done
  awk -v d=$((b - a)) -v hz="$hz" 'BEGIN { printf "%.2f", d / hz }'
}
if [[ ${SKIP_INGEST:-0} != 1 ]]; then
  chans=""
  for i in $(seq 1 "$INGEST_CHANNELS"); do chans+="${chans:+,}$(channel_json "ingest$i")"; done
  start_pelorin "[$chans]"
  last_playlist="http://127.0.0.1:$STREAM_PORT/ingest$INGEST_CHANNELS/index.m3u8?token=$TOKEN"
  wait_for "the ingest channels" 60 bash -c "curl -fs --noproxy '*' '$last_playlist' | grep -q '\.ts'"
  sleep "${INGEST_WARMUP:-4}"
  spid=$PELORIN_PID  # private-folders, unshare and env all exec: this is the server
  a=$(cpu_ticks "$spid"); sleep "$INGEST_SECONDS"; b=$(cpu_ticks "$spid")
  ours_cpu=$(awk -v d=$((b - a)) -v hz="$hz" 'BEGIN { printf "%.2f", d / hz }')
  stop_pid "$PELORIN_PID"

  ref_cpu=$(ffmpeg_copies_cpu "$SOURCE_HTTP" "$INGEST_CHANNELS" "$INGEST_SECONDS" copy "${INGEST_WARMUP:-4}")
  ratio=$(awk -v a="$ours_cpu" -v b="$ref_cpu" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }')
  verdict=ok
  awk -v r="$ratio" 'BEGIN { exit !(r + 0 > 1.0) }' && verdict="above 1.0x"
  printf '%-44s %12s %9s %12s %9s %7s  %s\n' "ingest $INGEST_CHANNELS channels, CPU-s in ${INGEST_SECONDS}s" \
    "$ours_cpu" - "$ref_cpu" - "$ratio" "$verdict (lower is better)"
fi

# CPU ticks, voluntary and involuntary context switches of a process and its threads.
proc_counts() {  # pid -> "ticks voluntary involuntary"
  local ticks
  ticks=$(cpu_ticks "$1")
  # cat goes on past a thread that ended meanwhile
  cat "/proc/$1/task/"*/status 2>/dev/null | awk -v t="$ticks" '/^voluntary_ctxt_switches/ {v += $2}
    /^nonvoluntary_ctxt_switches/ {n += $2} END {print t, v + 0, n + 0}'
}
# What a process spent over a window: "cpu_s voluntary_per_s involuntary_per_s".
window_counts() {  # pid seconds
  local a b
  a=($(proc_counts "$1")); sleep "$2"; b=($(proc_counts "$1"))
  awk -v t=$((b[0] - a[0])) -v v=$((b[1] - a[1])) -v n=$((b[2] - a[2])) -v s="$2" -v hz="$hz" \
    'BEGIN { printf "%.2f %.1f %.1f", t / hz, v / s, n / s }'
}
# CPU ticks of each thread of a process, "tid ticks" a line.
thread_ticks() {  # pid
  cat "/proc/$1/task/"*/stat 2>/dev/null | awk '{print $1, $14 + $15}'
}
# The busiest thread between two thread_ticks snapshots, as % of one core.
busiest_thread() {  # before after seconds
  join <(sort <<<"$1") <(sort <<<"$2") |
    awk -v s="$3" -v hz="$hz" '{d = $3 - $2; if (d > m) m = d} END { printf "%.0f", m / hz / s * 100 }'
}
# The newest entry of HLS playlists as a sequence number (media sequence + entries - 1),
# -1 for one without an entry; one line per URL, all fetched by one curl.
newest_seqs() {  # urls...
  curl -s --noproxy '*' --max-time 30 -w '\n#END\n' "$@" | awk -F: '/^#EXT-X-MEDIA-SEQUENCE:/ {m = $2 + 0}
    /^#EXTINF/ {n++} /^#END$/ { print (n > 0 ? m + n - 1 : -1); m = 0; n = 0 }' || true
}
channel_seqs() {  # prefix count -> one newest sequence per channel
  local i urls=()
  for i in $(seq 1 "$2"); do urls+=("http://127.0.0.1:$STREAM_PORT/$1$i/index.m3u8?token=$TOKEN"); done
  newest_seqs "${urls[@]}"
}

# ---- idle: N channels with no segment due, against the server with no channel ----
# The source lists a few segments and never grows, with a target duration longer than
# the window: the next playlist fetch falls after it, so what the window measures is
# the channels' own timers (the 100 ms raw cache poll, the once-a-second configuration
# check, the 5-second statistics check) and nothing else.
if (( IDLE_CHANNELS > 0 )); then
  mkdir -p "$WORK/www/idle"
  ffmpeg -nostdin -loglevel error -f lavfi -i "testsrc2=size=320x180:rate=25" -t 6 \
    -c:v libx264 -preset ultrafast -g 50 -keyint_min 50 -sc_threshold 0 -pix_fmt yuv420p \
    -f hls -hls_time 2 -hls_list_size 0 -hls_segment_filename "$WORK/www/idle/seg_%d.ts" \
    "$WORK/www/idle/made.m3u8" >"$WORK/logs/idle.log" 2>&1
  {
    printf '#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:%s\n#EXT-X-MEDIA-SEQUENCE:0\n' "$IDLE_TARGET"
    grep -v '^#EXT-X-\(TARGETDURATION\|VERSION\|MEDIA-SEQUENCE\|ENDLIST\)\|^#EXTM3U' "$WORK/www/idle/made.m3u8"
  } >"$WORK/www/idle/index.m3u8"
  chmod -R a+rX "$WORK/www/idle"
  idle_url="hls://127.0.0.1:$NGINX_PORT/ref/idle/index.m3u8"
  idle_segments=$(grep -c '\.ts' "$WORK/www/idle/index.m3u8")

  start_pelorin "[]"
  wait_for "the server with no channel" 30 curl -s --noproxy '*' -o /dev/null "http://127.0.0.1:$STREAM_PORT/"
  sleep 4
  base=($(window_counts "$PELORIN_PID" "$IDLE_SECONDS"))
  stop_pid "$PELORIN_PID"

  chans=""
  for i in $(seq 1 "$IDLE_CHANNELS"); do chans+="${chans:+,}$(channel_json "idle$i" "$idle_url")"; done
  start_pelorin "[$chans]"
  full() { [[ $(curl -fs --noproxy '*' "http://127.0.0.1:$STREAM_PORT/idle$1/index.m3u8?token=$TOKEN" | grep -c '\.ts') \
    -ge $idle_segments ]]; }
  # Channels start 100 ms apart.
  wait_for "the idle channels" $(( IDLE_CHANNELS / 5 + 30 )) full "$IDLE_CHANNELS"
  sleep 2
  from=$(line_count)
  idle=($(window_counts "$PELORIN_PID" "$IDLE_SECONDS"))
  problems=$(problem_lines "$from")
  missing=0
  for i in $(seq 1 "$IDLE_CHANNELS"); do full "$i" || missing=$(( missing + 1 )); done
  stop_pid "$PELORIN_PID"

  verdict=ok
  if (( missing > 0 )); then verdict="FAIL: $missing channels without their $idle_segments segments"; FAILED=1
  elif (( problems > 0 )); then verdict="FAIL: $problems WARN/ERROR lines"; FAILED=1; fi
  per_min=$(awk -v a="${idle[0]}" -v b="${base[0]}" -v n="$IDLE_CHANNELS" -v s="$IDLE_SECONDS" \
    'BEGIN { printf "%.2f", (a - b) / n * 60 / s * 1000 }')
  printf '%-44s %12s %9s %12s %9s %7s  %s\n' "idle: $IDLE_CHANNELS channels, CPU-s in ${IDLE_SECONDS}s" "${idle[0]}" - \
    "${base[0]}" - "-" "$verdict (reference: no channel)"
  printf '%-44s %12s\n' "  CPU-ms per idle channel per minute" "$per_min"
  printf '%-44s %12s %9s %12s\n' "  wake-ups/s (voluntary switches)" "${idle[1]}" - "${base[1]}"
  printf '%-44s %12s %9s %12s\n' "  involuntary switches/s" "${idle[2]}" - "${base[2]}"
fi

# ---- N pass-through channels of one 5 Mbit/s source ----
# A short clip at a constant 5 Mbit/s is encoded once and looped without encoding,
# so the source costs next to nothing; nginx serves it to every channel.
if (( SCALE_CHANNELS > 0 )); then
  mkdir -p "$WORK/src/big"
  ffmpeg -nostdin -loglevel error -f lavfi -i "testsrc2=size=1280x720:rate=25" \
    -f lavfi -i "sine=frequency=440:sample_rate=48000" -t 10 \
    -c:v libx264 -preset ultrafast -b:v 4800k -minrate 4800k -maxrate 4800k -bufsize 4800k \
    -x264-params nal-hrd=cbr -g 50 -keyint_min 50 -sc_threshold 0 -pix_fmt yuv420p -c:a aac -b:a 128k \
    -f mpegts "$WORK/big.ts" >"$WORK/logs/big.log" 2>&1
  ffmpeg -nostdin -loglevel error -re -stream_loop -1 -i "$WORK/big.ts" -c copy \
    -f hls -hls_time 2 -hls_list_size 10 -hls_flags delete_segments+temp_file \
    -hls_segment_filename "$WORK/src/big/seg_%05d.ts" "$WORK/src/big/index.m3u8" >>"$WORK/logs/big.log" 2>&1 &
  big_pid=$!
  PIDS+=($big_pid)
  big_http="http://127.0.0.1:$NGINX_PORT/src/big/index.m3u8"
  wait_for "the 5 Mbit/s source" 30 grep -q '^seg_' "$WORK/src/big/index.m3u8"

  chans=""
  for i in $(seq 1 "$SCALE_CHANNELS"); do
    chans+="${chans:+,}$(channel_json "scale$i" "hls://127.0.0.1:$NGINX_PORT/src/big/index.m3u8")"
  done
  start_pelorin "[$chans]" "\"buffer_size\": $SCALE_BUFFER_SIZE, \"buffer_delay_size\": $(( SCALE_BUFFER_SIZE < 10 ? SCALE_BUFFER_SIZE : 10 )), "
  wait_for "the 5 Mbit/s channels" $(( SCALE_CHANNELS / 5 + 30 )) bash -c \
    "curl -fs --noproxy '*' 'http://127.0.0.1:$STREAM_PORT/scale$SCALE_CHANNELS/index.m3u8?token=$TOKEN' | grep -q '\.ts'"
  sleep "$SCALE_WARMUP"
  from=$(line_count)
  src_a=$(newest_seqs "$big_http")
  ch_a=($(channel_seqs scale "$SCALE_CHANNELS"))
  nginx_pids=$(pgrep -P "$(cat "$WORK/nginx.pid")" | tr '\n' ' ')
  refa=$(cpu_ticks $nginx_pids "$big_pid")
  threads_a=$(thread_ticks "$PELORIN_PID")
  ours=($(window_counts "$PELORIN_PID" "$SCALE_SECONDS"))
  threads_b=$(thread_ticks "$PELORIN_PID")
  refb=$(cpu_ticks $nginx_pids "$big_pid")
  src_b=$(newest_seqs "$big_http")
  ch_b=($(channel_seqs scale "$SCALE_CHANNELS"))
  problems=$(problem_lines "$from")
  rss_mb=$(awk '/^VmRSS/ {printf "%.0f", $2 / 1024}' "/proc/$PELORIN_PID/status")
  threads=$(awk '/^Threads/ {print $2}' "/proc/$PELORIN_PID/status")
  fds=$(ls "/proc/$PELORIN_PID/fd" | wc -l)
  fd_limit=$(awk '/^Max open files/ {print $4}' "/proc/$PELORIN_PID/limits")
  task_limit=$(awk '/^Max processes/ {print $3}' "/proc/$PELORIN_PID/limits")
  stop_pid "$PELORIN_PID"
  src_mbit=$(awk -v b="$(stat -c %s "$WORK/big.ts")" 'BEGIN { printf "%.1f", b * 8 / 10 / 1e6 }')

  # Every source segment of the window reached every channel: each channel moved on
  # as far as the source did, within two segments (a channel polls once a target
  # duration, so it may see the newest one a poll late; the snapshots take time).
  src_delta=$(( src_b - src_a ))
  behind=0
  for i in $(seq 0 $(( SCALE_CHANNELS - 1 ))); do
    d=$(( ${ch_b[i]:--1} - ${ch_a[i]:--1} ))
    if (( ${ch_b[i]:--1} < 0 || d < src_delta - 2 )); then
      behind=$(( behind + 1 ))
      echo "scale$(( i + 1 )): $d segments in the window, the source $src_delta" >&2
    fi
  done

  # The reference: ffmpeg copying the same source to HLS, per channel.
  ref_cpu=$(ffmpeg_copies_cpu "$big_http" "$SCALE_REF_COPIES" "$SCALE_SECONDS" bigcopy)
  stop_pid "$big_pid"

  cpu_pct=$(awk -v c="${ours[0]}" -v s="$SCALE_SECONDS" 'BEGIN { printf "%.0f", c / s * 100 }')
  ref_pct=$(awk -v d=$(( refb - refa )) -v hz="$hz" -v s="$SCALE_SECONDS" 'BEGIN { printf "%.0f", d / hz / s * 100 }')
  ours_per=$(awk -v c="${ours[0]}" -v n="$SCALE_CHANNELS" -v s="$SCALE_SECONDS" 'BEGIN { printf "%.2f", c / n / s * 100 }')
  ref_per=$(awk -v c="$ref_cpu" -v n="$SCALE_REF_COPIES" -v s="$SCALE_SECONDS" 'BEGIN { printf "%.2f", c / n / s * 100 }')
  ratio=$(awk -v a="$ours_per" -v b="$ref_per" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }')
  verdict=ok
  if (( src_delta <= 0 )); then verdict="FAIL: the source made no segment"; FAILED=1
  elif (( behind > 0 )); then verdict="FAIL: $behind channels fell behind the source"; FAILED=1
  elif (( problems > 0 )); then verdict="FAIL: $problems WARN/ERROR lines"; FAILED=1
  elif (( cpu_pct >= 400 )); then verdict="no headroom: over half of 800 %"; fi
  printf '%-44s %12s %9s %12s %9s %7s  %s\n' "$SCALE_CHANNELS channels at ${src_mbit} Mbit/s, CPU % (of 800)" \
    "$cpu_pct" - "$ref_pct" - - "$verdict (reference: nginx + source ffmpeg serving them)"
  printf '%-44s %12s %9s %12s %9s %7s  %s\n' "  CPU % per channel" "$ours_per" - "$ref_per" - "$ratio" \
    "reference: ffmpeg -c copy -f hls, $SCALE_REF_COPIES copies"
  printf '%-44s %12s\n' "  source segments in the window" "$src_delta"
  printf '%-44s %12s\n' "  channels behind the source" "$behind"
  printf '%-44s %12s\n' "  RSS MB (buffer_size $SCALE_BUFFER_SIZE)" "$rss_mb"
  printf '%-44s %12s\n' "  busiest thread, % of one core" "$(busiest_thread "$threads_a" "$threads_b" "$SCALE_SECONDS")"
  printf '%-44s %12s\n' "  wake-ups/s, involuntary/s" "${ours[1]}, ${ours[2]}"
  printf '%-44s %12s\n' "  threads (limit), open files (limit)" "$threads ($task_limit), $fds ($fd_limit)"
fi

exit "$FAILED"
