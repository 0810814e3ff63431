#!/usr/bin/env bash
# Server benchmark: tollmark and nginx answer the same "/health" document side
# by side, with the same number of workers pinned to the same CPUs; wrk
# (HTTP/1.1 keep-alive) and h2load (HTTP/2 prior knowledge) load them from the
# other CPUs. Prints requests/s and p99 latency for each, the ratios to nginx,
# and tollmark's resident memory with 1,000 open keep-alive connections.
#
#   run.sh TOLLMARK_BINARY HOLD_CONNECTIONS_BINARY
# Environment: BENCH_SECONDS per run (default 10), BENCH_ROUNDS (default 3),
# BENCH_CONNECTIONS (default 64).
set -euo pipefail

tollmark=$(realpath "$1")
hold=$(realpath "$2")
seconds=${BENCH_SECONDS:-10}
rounds=${BENCH_ROUNDS:-3}
connections=${BENCH_CONNECTIONS:-64}
streams=10
body='{"service":"tollmark","status":"healthy","version":"0.1.0"}'

source "$(dirname "$0")/../common.sh"
bench_workdir tollmark-bench

wait_for() {  # URL [curl options]
  local url=$1; shift
  for _ in $(seq 1 200); do
    if curl -sf -o /dev/null "$@" "$url"; then return 0; fi
    sleep 0.05
  done
  echo "server at $url did not come up" >&2
  cat "$work"/*.out >&2
  exit 1
}

# tollmark: one worker per processor it may run on, so taskset sets the count.
tollmark_port=$(free_port)
cat >"$work/tollmark.yaml" <<YAML
server:
  bind: "127.0.0.1:$tollmark_port"
logging:
  level: "warn"
YAML
(cd "$work" && exec taskset -c "$server_cpus" "$tollmark" --config "$work/tollmark.yaml") \
  >"$work/tollmark.out" 2>&1 &
tollmark_pid=$!
pids+=("$tollmark_pid")

# nginx: a master and as many workers, in the foreground, with its own prefix.
# nginx 1.22 speaks HTTP/2 without TLS only on a port of its own.
nginx_port=$(free_port)
nginx_h2_port=$(free_port)
nginx_conf nginx "$server_threads" "
  server {
    listen 127.0.0.1:$nginx_port;
    listen 127.0.0.1:$nginx_h2_port http2;
    location = /health {
      default_type application/json;
      return 200 '$body';
    }
  }"
nginx_start nginx "$server_cpus"

wait_for "http://127.0.0.1:$tollmark_port/health"
wait_for "http://127.0.0.1:$nginx_port/health"
wait_for "http://127.0.0.1:$nginx_h2_port/health" --http2-prior-knowledge

for url in "http://127.0.0.1:$tollmark_port/health" "http://127.0.0.1:$nginx_port/health"; do
  if [[ "$(curl -s "$url")" != "$body" ]]; then echo "unexpected body from $url" >&2; exit 1; fi
done

# Latency in milliseconds from wrk's "99%" line (units us, ms or s).
wrk_run() {  # URL -> "REQS P99_MS"
  local out
  out=$(taskset -c "$client_cpus" wrk -t "$client_threads" -c "$connections" -d "${seconds}s" \
    --latency "$1")
  awk '
    /Requests\/sec:/ { reqs = $2 }
    /^ +99%/ {
      v = $2
      if (v ~ /us$/) { sub(/us$/, "", v); p99 = v / 1000 }
      else if (v ~ /ms$/) { sub(/ms$/, "", v); p99 = v }
      else if (v ~ /s$/) { sub(/s$/, "", v); p99 = v * 1000 }
    }
    END { printf "%s %s\n", reqs, p99 }' <<<"$out"
}

# h2load prints no percentiles: p99 comes from its per-request log.
h2load_run() {  # URL -> "REQS P99_MS"
  local out log="$work/h2load.log"
  rm -f "$log"
  out=$(taskset -c "$client_cpus" h2load -t "$client_threads" -c "$connections" -m "$streams" \
    -D "$seconds" --warm-up-time=1 --log-file="$log" "$1")
  local reqs p99
  reqs=$(awk '/^finished in/ { for (i = 1; i <= NF; i++) if ($i == "req/s,") print $(i-1) }' <<<"$out")
  p99=$(cut -f3 "$log" | sort -n | awk '{ v[NR] = $1 } END { i = int(NR * 0.99); if (i < 1) i = 1; printf "%.3f", v[i] / 1000 }')
  echo "$reqs $p99"
}

warm() { taskset -c "$client_cpus" wrk -t 1 -c 8 -d 1s "$1" >/dev/null; }
warm "http://127.0.0.1:$tollmark_port/health"
warm "http://127.0.0.1:$nginx_port/health"

# Rounds alternate between the two servers so that a passing disturbance on a
# shared machine hits both; the median of each is reported.
for round in $(seq 1 "$rounds"); do
  wrk_run "http://127.0.0.1:$tollmark_port/health" >>"$work/t1"
  wrk_run "http://127.0.0.1:$nginx_port/health" >>"$work/n1"
  h2load_run "http://127.0.0.1:$tollmark_port/health" >>"$work/t2"
  h2load_run "http://127.0.0.1:$nginx_h2_port/health" >>"$work/n2"
done
for f in t1 n1 t2 n2; do
  read -r "${f}_reqs" < <(cut -d' ' -f1 "$work/$f" | median)
  read -r "${f}_p99" < <(cut -d' ' -f2 "$work/$f" | median)
done

memory=$("$hold" "$tollmark_port" 1000 "$tollmark_pid" /health)
rss_idle=$(sed -n 's/^rss_idle_kib=//p' <<<"$memory")
rss_open=$(sed -n 's/^rss_open_kib=//p' <<<"$memory")
open=$(sed -n 's/^open_connections=//p' <<<"$memory")

echo
echo "server benchmark: GET /health, $server_threads workers each (tollmark threads, nginx" \
  "processes) on CPUs $server_cpus; load from CPUs $client_cpus; median of $rounds runs of" \
  "${seconds}s, $connections connections (HTTP/2: $streams streams each)"
awk -v t1r="$t1_reqs" -v n1r="$n1_reqs" -v t1p="$t1_p99" -v n1p="$n1_p99" \
    -v t2r="$t2_reqs" -v n2r="$n2_reqs" -v t2p="$t2_p99" -v n2p="$n2_p99" \
    -v idle="$rss_idle" -v rss="$rss_open" -v open="$open" '
  function verdict(ok) { return ok ? "ok" : "MISSED" }
  function row(name, t, n, higher_better, target) {
    ratio = (n > 0) ? t / n : 0
    ok = higher_better ? ratio >= target : ratio <= target
    printf "  %-22s %12.3f %12.3f %8.2f   %s %.2f  %s\n", name, t, n, ratio,
      higher_better ? ">=" : "<=", target, verdict(ok)
  }
  BEGIN {
    printf "  %-22s %12s %12s %8s   %s\n", "", "tollmark", "nginx", "ratio", "target"
    row("HTTP/1.1 wrk req/s", t1r, n1r, 1, 0.8)
    row("HTTP/1.1 wrk p99 ms", t1p, n1p, 0, 1.5)
    row("HTTP/2 h2load req/s", t2r, n2r, 1, 0.8)
    row("HTTP/2 h2load p99 ms", t2p, n2p, 0, 1.5)
    printf "  tollmark resident memory: %.1f MB idle, %.1f MB with %d open keep-alive connections" \
      " (target < 50 MB)  %s\n", idle / 1024, rss / 1024, open, verdict(rss / 1024 < 50 && open == 1000)
  }'
