#!/usr/bin/env bash
# Runs a Windows program under wine in a private, throw-away prefix.
set -euo pipefail
prefix=$(mktemp -d /tmp/cullkit-wine.XXXXXX)
trap 'rm -rf "$prefix"' EXIT
export WINEPREFIX=$prefix WINEDEBUG=-all
wine=$(command -v wine64 || command -v wine || echo /usr/lib/wine/wine64)
"$wine" "$@"
