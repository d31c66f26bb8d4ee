#!/usr/bin/env bash
# Runs a Windows program under wine as a test runner runs it, and returns
# when the program ends. wine may start helper processes of its own
# (services.exe, winedevice.exe) that outlive the program; they get files,
# never the runner's pipes, which would otherwise stay open and keep the
# runner waiting. The program's output follows once it has ended.
set -u
output=$(mktemp)
errors=$(mktemp)
trap 'rm -f "$output" "$errors"' EXIT
"${WINE:-/usr/lib/wine/wine64}" "$@" </dev/null >"$output" 2>"$errors"
status=$?
cat "$output"
cat "$errors" >&2
exit "$status"
