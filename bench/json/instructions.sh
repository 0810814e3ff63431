#!/usr/bin/env bash
# Instructions per byte of reading a body into the chat records, writing them
# and freeing them, counted by callgrind: the inclusive cost of each step over
# a run of 1 + N iterations less that of a run of 1, over N and the body's
# bytes. Not part of `make bench` (it needs valgrind).
#
#   instructions.sh JSON_COST_BINARY [BODY ...]
# Environment: COST_ITERATIONS (default 20).
set -euo pipefail

cost=$(realpath "$1")
shift
bodies=("$@")
(( ${#bodies[@]} > 0 )) || bodies=(short_chat coding_agent_24KB coding_agent long_files)
iterations=${COST_ITERATIONS:-20}
work=$(mktemp -d /tmp/json-instructions.XXXXXX)
trap 'rm -rf "$work"' EXIT

# inclusive FUNCTION FILE: the inclusive instruction count of FUNCTION.
inclusive() {
  callgrind_annotate --inclusive=yes --threshold=100 "$2" 2>/dev/null |
    awk -v f="$1" '!found && $0 ~ ":" f "[[(]" { gsub(",", "", $1); print $1; found = 1 }'
}

printf '%-18s %9s %10s %10s %10s %10s %7s %7s\n' body bytes read/B write/B free/B total/B \
  r-blocks w-blocks
for body in "${bodies[@]}"; do
  for n in 1 $(( iterations + 1 )); do
    valgrind --tool=callgrind --callgrind-out-file="$work/$body.$n" "$cost" "$body" "$n" \
      >"$work/$body.$n.out" 2>/dev/null
  done
  read -r _ bytes _ _ _ read_blocks _ write_blocks <"$work/$body.$(( iterations + 1 )).out"
  per_byte=()
  for f in measured_read measured_write measured_free; do
    one=$(inclusive "$f" "$work/$body.1")
    many=$(inclusive "$f" "$work/$body.$(( iterations + 1 ))")
    per_byte+=("$(awk -v a="$many" -v b="$one" -v n="$iterations" -v s="$bytes" \
      'BEGIN { printf "%.2f", (a - b) / n / s }')")
  done
  total=$(awk -v r="${per_byte[0]}" -v w="${per_byte[1]}" 'BEGIN { printf "%.2f", r + w }')
  printf '%-18s %9s %10s %10s %10s %10s %7s %7s\n' "$body" "$bytes" "${per_byte[@]}" "$total" \
    "$read_blocks" "$write_blocks"
done
echo "total/B = read + write; r-blocks, w-blocks = heap blocks one read, one write allocates"
