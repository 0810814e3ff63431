#!/usr/bin/env bash
# Instructions per relayed request, counted by callgrind: the proxy runs under
# valgrind behind one keep-alive client that POSTs a body to its remote
# non-streamed road (an nginx upstream answering a fixed chat completion).
# After a warm-up the counts are zeroed, REQUESTS more are sent, and the
# counts of those are divided by REQUESTS: the whole, and the phases that a
# request's size drives (the classifier, the JSON read and write of the
# request). Instruction counts do not drift with the machine's load, so two
# builds compare in one figure each.
#
#   instructions.sh TOLLMARK_BINARY AGENT_BODY_BINARY [BODY_FILE...]
# Without BODY_FILEs it measures the relay benchmark's two bodies: the short
# chat and the coding agent's (printed by AGENT_BODY_BINARY).
# Environment: BENCH_REQUESTS (default 1000), BENCH_WARMUP (default 200),
# BENCH_DUMPS a folder that keeps each body's callgrind dump (for
# callgrind_annotate).
set -euo pipefail

tollmark=$(realpath "$1")
agent_body=$(realpath "$2")
shift 2
requests=${BENCH_REQUESTS:-1000}
warmup=${BENCH_WARMUP:-200}
path=/v1/chat/completions
answer='{"id":"chatcmpl-bench","object":"chat.completion","created":1700000000,"model":"gpt-4o-mini","choices":[{"index":0,"message":{"role":"assistant","content":"Red leaves drift and fall."},"finish_reason":"stop"}],"usage":{"prompt_tokens":27,"completion_tokens":19,"total_tokens":46}}'

source "$(dirname "$0")/../common.sh"
bench_workdir tollmark-instructions

if ! command -v valgrind >/dev/null; then
  echo "instructions: valgrind is not installed, nothing measured" >&2
  exit 0
fi
if [[ $# -eq 0 ]]; then
  printf '%s' '{"model":"gpt-4o-mini","messages":[{"role":"system","content":"You are a helpful assistant."},{"role":"user","content":"Write a haiku about autumn leaves."}],"temperature":0.2,"max_tokens":64}' >"$work/short.json"
  "$agent_body" >"$work/agent.json"
  set -- "$work/short.json" "$work/agent.json"
fi

upstream_port=$(free_port)
nginx_conf upstream 1 "
  server {
    listen 127.0.0.1:$upstream_port;
    client_body_buffer_size 4m;
    location = $path {
      default_type application/json;
      return 200 '$answer';
    }
  }"
nginx_start upstream "$client_cpus"

tollmark_port=$(free_port)
cat >"$work/tollmark.yaml" <<YAML
server:
  bind: "127.0.0.1:$tollmark_port"
  upstream_url: "http://127.0.0.1:$upstream_port/v1"
logging:
  level: "warn"
YAML
# One worker: the client sends one request at a time.
(cd "$work" && exec taskset -c 0 valgrind --tool=callgrind --callgrind-out-file="$work/cg.out" \
  "$tollmark" --config "$work/tollmark.yaml") >"$work/tollmark.out" 2>&1 &
proxy=$!
pids+=("$proxy")

url="http://127.0.0.1:$tollmark_port$path"
send() {  # COUNT BODY_FILE: COUNT requests on one keep-alive connection
  local args=() i
  for ((i = 0; i < $1; ++i)); do args+=(-o /dev/null "$url"); done
  taskset -c "$client_cpus" curl -s -w '%{http_code}\n' \
    -H 'content-type: application/json' -H 'authorization: Bearer bench-key' \
    --data-binary "@$2" "${args[@]}" | sort | uniq -c | tee -a "$work/codes" | awk '$2 != 200 { bad = 1 } END { exit bad }'
}

for _ in $(seq 1 600); do
  if curl -s -o /dev/null "http://127.0.0.1:$tollmark_port/health"; then break; fi
  sleep 0.1
done

# The inclusive count (callees included) of the function NAME.
phase() {  # NAME, e.g. tollmark::classify_intent
  callgrind_annotate --inclusive=yes --threshold=100 "$work/cg.dump" 2>/dev/null |
    awk -v name="$1" '{ gsub(",", "", $1) }
      $1 ~ /^[0-9]+$/ && (index($0, ":" name "(") || index($0, ":" name "[")) { print $1; exit }'
}

printf '%-34s %10s %12s %12s %12s %12s\n' body bytes "instr/req" classify json_read json_write
for body in "$@"; do
  send "$warmup" "$body" || { echo "the proxy did not answer 200 to $body: $(cat "$work/codes")" >&2; cat "$work/tollmark.out" >&2; exit 1; }
  callgrind_control -z "$proxy" >/dev/null 2>&1
  send "$requests" "$body" || { echo "the proxy did not answer 200 to $body" >&2; exit 1; }
  rm -f "$work"/cg.out.*
  callgrind_control -d "$proxy" >/dev/null 2>&1
  dump=$(ls -t "$work"/cg.out.* | head -1)
  mv "$dump" "$work/cg.dump"
  if [[ -n "${BENCH_DUMPS:-}" ]]; then
    mkdir -p "$BENCH_DUMPS" && cp "$work/cg.dump" "$BENCH_DUMPS/$(basename "$body").callgrind"
  fi
  total=$(awk '/^(summary|totals):/ { print $2 }' "$work/cg.dump" | tail -1)
  per() { awk -v v="${1:-0}" -v n="$requests" 'BEGIN { printf "%.0f", v / n }'; }
  printf '%-34s %10d %12s %12s %12s %12s\n' "$(basename "$body")" "$(stat -c %s "$body")" \
    "$(per "$total")" "$(per "$(phase tollmark::classify_intent)")" \
    "$(per "$(phase tollmark::chat_request_from_json)")" \
    "$(per "$(phase tollmark::chat_request_to_json)")"
done
