#!/usr/bin/env bash
# Captures every view and frame of a small demo run, then replays each capture on another worker
# count and requires the same bytes (cullkit-replay exit 0).
#   capture_round_trip.sh DEMO REPLAY LIBRARY
set -euo pipefail
demo=$1 replay=$2 library=$3
work=$(mktemp -d /tmp/cullkit-capture.XXXXXX)
trap 'rm -rf "$work"' EXIT
"$demo" --lib "$library" --instances 4000 --frames 3 --workers 2 --capture "$work" >/dev/null
count=0
for file in "$work"/*.cap; do
  "$replay" "$file" --lib "$library" --workers 3 --compare >/dev/null || { echo "FAIL: $file differs (exit $?)"; exit 1; }
  count=$((count + 1))
done
[[ $count -eq 6 ]] || { echo "FAIL: expected 6 captures, found $count"; exit 1; }
echo "ok: $count captures replayed to the same bytes"
