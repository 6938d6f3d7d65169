#!/usr/bin/env bash
# A captured run reports what an uncaptured one does: the capture asks the occlusion test about
# every box before the job runs, and those questions are not the job's.
#   capture_keeps_counts.sh DEMO LIBRARY
set -euo pipefail
demo=$1 library=$2
work=$(mktemp -d /tmp/cullkit-counts.XXXXXX)
trap 'rm -rf "$work"' EXIT
args=(--lib "$library" --instances 3000 --frames 2 --workers 1)
"$demo" "${args[@]}" --json "$work/plain.json" >/dev/null
"$demo" "${args[@]}" --json "$work/captured.json" --capture "$work/captures" >/dev/null
counts() { grep -oE '"(occlusionCalls|occluded)":[0-9]+' "$1"; }
plain=$(counts "$work/plain.json") captured=$(counts "$work/captured.json")
[[ -n $plain ]] || { echo "FAIL: no occlusion counts in the report"; exit 1; }
if [[ $plain != "$captured" ]]; then
  echo "FAIL: occlusion counts differ with --capture"; diff <(echo "$plain") <(echo "$captured"); exit 1
fi
echo "ok: $(wc -l <<<"$plain") occlusion counts equal with and without --capture"
