#!/usr/bin/env bash
# Runs a command and passes when it ends with the expected exit code and its output (stdout and
# stderr together) matches the expected extended regular expression.
#   expect_exit.sh CODE REGEX COMMAND [ARGUMENT...]
set -u
expected=$1 pattern=$2
shift 2
output=$("$@" 2>&1)
code=$?
if [[ $code -ne $expected ]]; then
  printf 'exit code %d, expected %d; output:\n%s\n' "$code" "$expected" "$output"
  exit 1
fi
if ! grep -Eq -- "$pattern" <<<"$output"; then
  printf 'output does not match /%s/:\n%s\n' "$pattern" "$output"
  exit 1
fi
echo "exit code $code and output as expected"
