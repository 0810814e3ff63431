#!/usr/bin/env bash
# The classifier benchmark: time per call (google benchmark), then, when
# valgrind is installed, instructions per call and per byte of the examined
# text counted by callgrind. A shape's cost per call is the difference between
# runs of 10 and 110 calls, divided by 100, so that start-up and the building
# of the texts drop out; its cost per byte subtracts the fixed cost of a call,
# that of the one-byte text.
#
#   run.sh INTENT_BENCH_BINARY
set -euo pipefail
bench=$(realpath "$1")
"$bench"

if ! command -v valgrind >/dev/null; then
  echo "intent: valgrind not installed, no instruction counts"
  exit 0
fi
work=$(mktemp -d /tmp/tollmark-intent.XXXXXX)
trap 'rm -rf "$work"' EXIT

instructions() {  # SHAPE CALLS -> instructions of the whole run
  valgrind --tool=callgrind --callgrind-out-file="$work/out" "$bench" --calls "$1" "$2" 2>&1 |
    sed -n 's/.*Collected : \([0-9]*\).*/\1/p'
}
per_call() {  # SHAPE -> instructions per call
  local few many
  few=$(instructions "$1" 10)
  many=$(instructions "$1" 110)
  echo $(( (many - few) / 100 ))
}

fixed=$(per_call one_byte)
printf '%-22s %8s %14s %16s\n' shape bytes "instr/call" "instr/byte"
printf '%-22s %8s %14s %16s\n' one_byte 1 "$fixed" "(fixed cost)"
for shape in code_3000 late_group_3000 code_non_ascii_3000 question_200; do
  bytes=${shape##*_}
  cost=$(per_call "$shape")
  printf '%-22s %8s %14s %16s\n' "$shape" "$bytes" "$cost" \
    "$(awk -v c="$cost" -v f="$fixed" -v b="$bytes" 'BEGIN { printf "%.1f", (c - f) / (b - 1) }')"
done
