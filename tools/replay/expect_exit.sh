#!/bin/sh
# expect_exit.sh CODE COMMAND...: runs COMMAND, passes when it exits with CODE.
expected=$1
shift
"$@"
code=$?
if [ "$code" -ne "$expected" ]; then
  echo "exit code $code, expected $expected" >&2
  exit 1
fi
exit 0
