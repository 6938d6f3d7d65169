#!/usr/bin/env bash
# Installs the build into a temporary prefix, then configures, builds and runs a consumer project
# against it with find_package(cullkit CONFIG): the C++ consumer on cullkit::host, and the plain C
# minimal host on cullkit::headers alone, run on the installed library.
set -euo pipefail
build=$1
source_dir=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d /tmp/cullkit-consumer.XXXXXX)
trap 'rm -rf "$work"' EXIT
cmake --install "$build" --prefix "$work/prefix" >/dev/null
cmake -S "$source_dir/consumer" -B "$work/build" -G Ninja -DCMAKE_PREFIX_PATH="$work/prefix" \
      -DCULLKIT_MINIMAL_HOST_SOURCE="$source_dir/../examples/minimal_host.c" >/dev/null
cmake --build "$work/build" >/dev/null
"$work/build/consumer"
library=$(find "$work/prefix" -name libcullkit.so | head -1)
output=$("$work/build/c_host" "$library")
echo "$output"
[[ $output == "450 of 1000 instances visible" ]]
