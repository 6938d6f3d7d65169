#!/bin/sh
# check_json_report.sh CHECKER EXPECTED_EXIT REPLAY ARGUMENT...: runs the replay, passes when it
# exits with EXPECTED_EXIT and the checker accepts the JSON it printed.
checker=$1 expected=$2
shift 2
output=$("$@")
code=$?
if [ "$code" -ne "$expected" ]; then
  echo "exit code $code, expected $expected" >&2
  exit 1
fi
printf '%s\n' "$output" | "$checker"
