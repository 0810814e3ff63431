#!/usr/bin/env bash
# Relay benchmark: chat-completion bodies POSTed to the same upstream three
# ways: directly, through nginx's proxy_pass, and through tollmark's remote
# non-streamed road. Two bodies: a short chat, and the request a coding agent
# sends in the middle of its tool loop (about 24 KB, bench/support), which
# takes the remote road through the shipped routing settings (SHELL and META
# fast-routed), so that the classifier costs what it costs users. The upstream is an nginx answering a fixed
# chat-completion JSON with usage. tollmark and the proxying nginx get the
# same number of workers pinned to the same CPUs as in bench/server; the
# upstream and the load run on the other CPUs. Two loads: wrk as fast as it
# goes (requests/s, p50, p99), and paced_load at a fixed moderate rate for the
# latency that each relay adds over calling the upstream directly.
#
#   run.sh TOLLMARK_BINARY PACED_LOAD_BINARY AGENT_BODY_BINARY
# Environment: BENCH_SECONDS per run (default 10), BENCH_ROUNDS (default 3),
# BENCH_CONNECTIONS (default 64), BENCH_RATE requests/s of the paced runs
# (default 2000) over BENCH_PACED_CONNECTIONS connections (default 16).
set -euo pipefail

tollmark=$(realpath "$1")
paced=$(realpath "$2")
agent_body=$(realpath "$3")
seconds=${BENCH_SECONDS:-10}
rounds=${BENCH_ROUNDS:-3}
connections=${BENCH_CONNECTIONS:-64}
rate=${BENCH_RATE:-2000}
paced_connections=${BENCH_PACED_CONNECTIONS:-16}
path=/v1/chat/completions

# Nothing in either body is a routing keyword, so the requests take the remote road.
short_body='{"model":"gpt-4o-mini","messages":[{"role":"system","content":"You are a helpful assistant."},{"role":"user","content":"Write a haiku about autumn leaves."}],"temperature":0.2,"max_tokens":64}'
answer='{"id":"chatcmpl-bench","object":"chat.completion","created":1700000000,"model":"gpt-4o-mini","choices":[{"index":0,"message":{"role":"assistant","content":"Red leaves drift and fall, quiet paths beneath bare trees, the year exhales slow."},"finish_reason":"stop"}],"usage":{"prompt_tokens":27,"completion_tokens":19,"total_tokens":46}}'

source "$(dirname "$0")/../common.sh"
bench_workdir tollmark-relay

post() {  # URL [BODY] -> the answer's status code; the answer's body in $work/answer
  curl -s -o "$work/answer" -w '%{http_code}' -H 'content-type: application/json' \
    -H 'authorization: Bearer bench-key' --data-binary "@$work/${2:-short}.json" "$1" || true
}

wait_for() {  # URL
  for _ in $(seq 1 200); do
    if [[ "$(post "$1")" != 000 ]]; then return 0; fi
    sleep 0.05
  done
  echo "server at $1 did not come up" >&2
  cat "$work"/*.out >&2
  exit 1
}

printf '%s' "$short_body" >"$work/short.json"
"$agent_body" >"$work/agent.json"
bodies=(short agent)
declare -A target_reqs=([short]=0.8 [agent]=0.6)
for b in "${bodies[@]}"; do
  cat >"$work/post.$b.lua" <<LUA
wrk.method = "POST"
local file = io.open("$work/$b.json", "rb")
wrk.body = file:read("*a")
file:close()
wrk.headers["Content-Type"] = "application/json"
wrk.headers["Authorization"] = "Bearer bench-key"
LUA
done

upstream_port=$(free_port)
nginx_conf upstream "$client_threads" "
  server {
    listen 127.0.0.1:$upstream_port;
    location = $path {
      default_type application/json;
      add_header x-request-id req-bench always;
      add_header x-ratelimit-remaining-requests 9999 always;
      client_body_buffer_size 4m;
      return 200 '$answer';
    }
  }"
nginx_start upstream "$client_cpus"

# The proxying nginx keeps idle connections to the upstream open, as
# tollmark's client does.
nginx_port=$(free_port)
nginx_conf nginx "$server_threads" "
  upstream chat_upstream {
    server 127.0.0.1:$upstream_port;
    keepalive 256;
    keepalive_requests 100000000;
  }
  server {
    listen 127.0.0.1:$nginx_port;
    location = $path {
      # The body stays in memory, as tollmark keeps it.
      client_body_buffer_size 4m;
      proxy_pass http://chat_upstream;
      proxy_http_version 1.1;
      proxy_set_header Connection \"\";
    }
  }"
nginx_start nginx "$server_cpus"

# tollmark: one worker per processor it may run on, so taskset sets the count.
tollmark_port=$(free_port)
cat >"$work/tollmark.yaml" <<YAML
server:
  bind: "127.0.0.1:$tollmark_port"
  upstream_url: "http://127.0.0.1:$upstream_port/v1"
logging:
  level: "warn"
YAML
(cd "$work" && exec taskset -c "$server_cpus" "$tollmark" --config "$work/tollmark.yaml") \
  >"$work/tollmark.out" 2>&1 &
pids+=("$!")

names=(direct nginx tollmark)
declare -A url port
port[direct]=$upstream_port
port[nginx]=$nginx_port
port[tollmark]=$tollmark_port
for name in "${names[@]}"; do url[$name]="http://127.0.0.1:${port[$name]}$path"; done

measured=()
for name in "${names[@]}"; do
  wait_for "${url[$name]}"
  ok=1
  for b in "${bodies[@]}"; do
    code=$(post "${url[$name]}" "$b")
    if [[ "$code" != 200 || "$(cat "$work/answer")" != "$answer" ]]; then
      ok=
      if [[ "$name" == tollmark ]]; then
        echo "tollmark leg not measured: $path answers $code to the $b body:" \
          "$(head -c 200 "$work/answer")" >&2
      else
        echo "unexpected answer from $name ($code): $(head -c 200 "$work/answer")" >&2
        exit 1
      fi
    fi
  done
  [[ -n "$ok" ]] && measured+=("$name")
done

to_ms() {  # wrk's latency with its unit (us, ms or s) -> milliseconds
  awk -v v="$1" 'BEGIN {
    if (v ~ /us$/) { sub(/us$/, "", v); print v / 1000 }
    else if (v ~ /ms$/) { sub(/ms$/, "", v); print v + 0 }
    else if (v ~ /s$/) { sub(/s$/, "", v); print v * 1000 }
  }'
}

wrk_run() {  # URL BODY -> "REQS P50_MS P99_MS"
  local out
  out=$(taskset -c "$client_cpus" wrk -t "$client_threads" -c "$connections" -d "${seconds}s" \
    --latency -s "$work/post.$2.lua" "$1")
  if grep -q 'Non-2xx\|Socket errors' <<<"$out"; then
    echo "wrk saw failed requests at $1:" >&2
    echo "$out" >&2
    exit 1
  fi
  local reqs p50 p99
  reqs=$(awk '/Requests\/sec:/ { print $2 }' <<<"$out")
  p50=$(to_ms "$(awk '/^ +50%/ { print $2 }' <<<"$out")")
  p99=$(to_ms "$(awk '/^ +99%/ { print $2 }' <<<"$out")")
  echo "$reqs $p50 $p99"
}

paced_run() {  # PORT BODY -> "P50_US P99_US"
  local out
  if ! out=$(taskset -c "$client_cpus" "$paced" "$1" "$path" "$work/$2.json" "$rate" \
    "$paced_connections" "$seconds" "Authorization: Bearer bench-key"); then
    echo "paced load failed at port $1: $out" >&2
    exit 1
  fi
  sed -E 's/.*p50_us=([0-9.]+).*p99_us=([0-9.]+).*/\1 \2/' <<<"$out"
}

for name in "${measured[@]}"; do
  for b in "${bodies[@]}"; do
    taskset -c "$client_cpus" wrk -t 1 -c 8 -d 1s -s "$work/post.$b.lua" "${url[$name]}" >/dev/null
  done
done

# Rounds alternate between the three targets so that a passing disturbance
# on a shared machine hits all of them; the median of each is reported.
for round in $(seq 1 "$rounds"); do
  for b in "${bodies[@]}"; do
    for name in "${measured[@]}"; do wrk_run "${url[$name]}" "$b" >>"$work/wrk.$b.$name"; done
    for name in "${measured[@]}"; do paced_run "${port[$name]}" "$b" >>"$work/paced.$b.$name"; done
  done
done

echo
echo "relay benchmark: POST $path (${#answer}-byte answer); tollmark and nginx with" \
  "$server_threads workers each on CPUs $server_cpus; upstream nginx and load on CPUs" \
  "$client_cpus; median of $rounds runs of ${seconds}s; wrk with $connections connections;" \
  "paced at $rate requests/s over $paced_connections connections"
for b in "${bodies[@]}"; do
  declare -A reqs=() p50=() p99=() paced50=() paced99=()
  for name in "${measured[@]}"; do
    reqs[$name]=$(cut -d' ' -f1 "$work/wrk.$b.$name" | median)
    p50[$name]=$(cut -d' ' -f2 "$work/wrk.$b.$name" | median)
    p99[$name]=$(cut -d' ' -f3 "$work/wrk.$b.$name" | median)
    paced50[$name]=$(cut -d' ' -f1 "$work/paced.$b.$name" | median)
    paced99[$name]=$(cut -d' ' -f2 "$work/paced.$b.$name" | median)
  done
  echo
  echo "$b body ($(stat -c %s "$work/$b.json") bytes):"
  awk -v have_t="${reqs[tollmark]:+1}" -v target="${target_reqs[$b]}" \
      -v dr="${reqs[direct]}" -v nr="${reqs[nginx]}" -v tr="${reqs[tollmark]:-0}" \
      -v d50="${p50[direct]}" -v n50="${p50[nginx]}" -v t50="${p50[tollmark]:-0}" \
      -v d99="${p99[direct]}" -v n99="${p99[nginx]}" -v t99="${p99[tollmark]:-0}" \
      -v pd50="${paced50[direct]}" -v pn50="${paced50[nginx]}" -v pt50="${paced50[tollmark]:-0}" \
      -v pd99="${paced99[direct]}" -v pn99="${paced99[nginx]}" -v pt99="${paced99[tollmark]:-0}" '
    function verdict(ok) { return ok ? "ok" : "MISSED" }
    function cell(v) { return have_t ? sprintf("%12.3f", v) : sprintf("%12s", "-") }
    function row(name, d, n, t, higher_better, target) {
      printf "  %-22s %12.3f %12.3f %s", name, d, n, cell(t)
      if (target == "") { printf "\n"; return }
      if (!have_t) { printf "   %8s   %s %.2f  %s\n", "-", higher_better ? ">=" : "<=", target, "not measured"; return }
      ratio = (n > 0) ? t / n : 0
      ok = higher_better ? ratio >= target : ratio <= target
      printf "   %8.2f   %s %.2f  %s\n", ratio, higher_better ? ">=" : "<=", target, verdict(ok)
    }
    BEGIN {
      printf "  %-22s %12s %12s %12s   %8s   %s\n", "", "direct", "nginx", "tollmark", "t/nginx", "target"
      row("wrk req/s", dr, nr, tr, 1, target)
      row("wrk p50 ms", d50, n50, t50, 0, "")
      row("wrk p99 ms", d99, n99, t99, 0, 1.5)
      row("paced p50 us", pd50, pn50, pt50, 0, "")
      row("paced p99 us", pd99, pn99, pt99, 0, "")
      printf "  p50 added over direct at the fixed rate: nginx %.1f us", pn50 - pd50
      if (have_t) printf ", tollmark %.1f us (target <= 100 us)  %s\n", pt50 - pd50, verdict(pt50 - pd50 <= 100)
      else printf ", tollmark not measured\n"
    }'
done
