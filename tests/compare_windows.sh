#!/usr/bin/env bash
# Runs the same comparison scenes through the Linux library and through the Windows DLL under wine
# and requires identical digests and guard-page outcomes.
#   compare_windows.sh LINUX-SMOKE LINUX-LIBRARY WINDOWS-SMOKE WINDOWS-DLL
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
linux=$("$1" "$2" | grep -E '^(digest|guard) ' || true)
windows=$("$here/run_wine.sh" "$3" "$4" 2>/dev/null | tr -d '\r' | grep -E '^(digest|guard) ' || true)
echo "linux:"; echo "$linux"
echo "windows:"; echo "$windows"
[[ -n $linux ]] || { echo "FAIL: no digest from the Linux run"; exit 1; }
[[ "$linux" == "$windows" ]] || { echo "FAIL: the outputs differ"; exit 1; }
echo "ok: identical outputs"
