#!/usr/bin/env bash
# Checks the command's cost on the standard image against its budgets, with
# counts that do not depend on the machine's speed or load:
#   - read, pread64 and lseek calls of the whole process (strace -c);
#   - flushes to the disk (fdatasync, fsync): one per output, one for the
#     folder;
#   - instructions executed inside main (valgrind's callgrind);
#   - peak resident memory (GNU time).
#
#   bench/check_budgets.sh DISKPEEL IMAGE
set -euo pipefail
max_calls=30
max_flushes=14
max_instructions=170000
max_rss_kib=4096

program=$(realpath "$1")
image=$(realpath "$2")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Each run starts in an empty directory, as a user's would.
fresh() {
  rm -rf "$work/run"
  mkdir "$work/run"
  cd "$work/run"
}

fresh
strace -f -c -o "$work/calls" -e trace=read,pread64,lseek "$program" "$image" >/dev/null
calls=$(awk '$NF == "total" { print $4 }' "$work/calls")

fresh
strace -f -c -o "$work/flushes" -e trace=fdatasync,fsync "$program" "$image" >/dev/null
flushes=$(awk '$NF == "total" { print $4 }' "$work/flushes")

fresh
valgrind --tool=callgrind --callgrind-out-file="$work/callgrind" --toggle-collect=main \
  "$program" "$image" >/dev/null 2>"$work/valgrind"
instructions=$(awk '/^totals:/ { print $2 }' "$work/callgrind")

fresh
/usr/bin/time -f %M -o "$work/rss" "$program" "$image" >/dev/null
rss=$(tail -n 1 "$work/rss")

failed=0
report() {  # what, measured, budget, unit
  if [ "$2" -le "$3" ]; then
    printf '%-44s %10s %s (budget %s)\n' "$1" "$2" "$4" "$3"
  else
    printf '%-44s %10s %s: OVER THE BUDGET OF %s\n' "$1" "$2" "$4" "$3"
    failed=1
  fi
}
report "read, pread64 and lseek calls" "$calls" "$max_calls" "calls"
report "flushes to the disk" "$flushes" "$max_flushes" "calls"
report "instructions inside main" "$instructions" "$max_instructions" "instructions"
report "peak resident memory" "$rss" "$max_rss_kib" "KiB"
exit "$failed"
