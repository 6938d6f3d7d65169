#!/usr/bin/env bash
# Runs one fuzz target for a fixed number of inputs from a fixed seed, over its seed corpus:
#   run_bounded.sh TARGET SEED_CORPUS WORK_FOLDER RUNS
# New inputs go to WORK_FOLDER (emptied first), never into the committed corpus.
set -euo pipefail
target=$1 seeds=$2 work=$3 runs=$4
rm -rf "$work"
mkdir -p "$work"
exec "$target" -seed=1 -runs="$runs" -print_final_stats=1 -artifact_prefix="$work-" "$work" "$seeds"
