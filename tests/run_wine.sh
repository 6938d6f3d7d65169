#!/usr/bin/env bash
# Runs a Windows program under wine in a private, throw-away prefix; exits with the program's status.
set -uo pipefail
prefix=$(mktemp -d /tmp/cullkit-wine.XXXXXX)
export WINEPREFIX=$prefix WINEDEBUG=-all
wine=$(command -v wine64 || command -v wine || echo /usr/lib/wine/wine64)
"$wine" "$@"
status=$?
# The wine server may still be writing into the prefix: let it finish before the prefix goes.
wineserver -w 2>/dev/null || true
rm -rf "$prefix" 2>/dev/null || true
exit $status
