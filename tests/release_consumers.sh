#!/usr/bin/env bash
# Shared by the release tests: builds the consumers of an installed cullkit and runs them.
#   consume_with_pkg_config WORK EXAMPLES    pkg-config (as found on PKG_CONFIG_PATH) builds the
#                                            minimal host and the examples' runner; both run
#   consume_with_find_package WORK EXAMPLES CONSUMER-PROJECT [PREFIX]
#                                            find_package(cullkit VERSION EXACT) in a project outside
#                                            the tree: the C++ consumer and the minimal host run
# VERSION is the version the package must report ($CULLKIT_EXPECTED_VERSION).

consume_with_pkg_config() {
  local work=$1 examples=$2
  local version cflags product
  version=$(pkg-config --modversion cullkit)
  [[ $version == "$CULLKIT_EXPECTED_VERSION" ]] || { echo "pkg-config: version $version, expected $CULLKIT_EXPECTED_VERSION"; return 1; }
  cflags=$(pkg-config --cflags cullkit)
  product=$(pkg-config --variable=product cullkit)
  [[ -f $product ]] || { echo "pkg-config: product $product does not exist"; return 1; }
  # shellcheck disable=SC2086
  cc -std=c11 -Wall -Werror $cflags "$examples/minimal_host.c" -ldl -o "$work/pc_minimal_host"
  # shellcheck disable=SC2086
  cc -std=c11 -Wall $cflags "$examples/run_examples.c" -ldl -o "$work/pc_run_examples"
  local output
  output=$("$work/pc_minimal_host" "$product")
  echo "pkg-config minimal host: $output"
  [[ $output == "450 of 1000 instances visible" ]] || return 1
  "$work/pc_run_examples" "$product" "$examples"/*.cullkit "$examples"/rules/*.cullkit
}

consume_with_find_package() {
  local work=$1 examples=$2 project=$3 prefix=${4:-}
  local args=(-DCULLKIT_MINIMAL_HOST_SOURCE="$examples/minimal_host.c" -DCULLKIT_EXPECTED_VERSION="$CULLKIT_EXPECTED_VERSION")
  [[ -z $prefix ]] || args+=(-DCMAKE_PREFIX_PATH="$prefix")
  cmake -S "$project" -B "$work/consumer" -G Ninja "${args[@]}" | grep 'cullkit '
  cmake --build "$work/consumer" >/dev/null
  "$work/consumer/consumer"
  local output
  output=$("$work/consumer/c_host" "$(cat "$work/consumer/product_path.txt")")
  echo "find_package minimal host: $output"
  [[ $output == "450 of 1000 instances visible" ]]
}
