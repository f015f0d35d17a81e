#!/usr/bin/env bash
# Builds the page into dist/ and the host around it.
#   scripts/build.sh            the application alone, release build in host/build
#   scripts/build.sh --test     test build (automation and test seams) in host/build-test,
#                               with every test program
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
jobs="$(nproc)"
if [[ "${1:-}" == "--test" ]]; then
  build_dir="$root/host/build-test"
  cmake_args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DNALVO_BUILD_APP=ON -DNALVO_TEST_BUILD=ON -DNALVO_BUILD_TESTS=ON)
  targets=(all)
else
  # Whoever only runs the application waits for none of the test programs,
  # which are nearly half of what the host compiles.
  build_dir="$root/host/build"
  cmake_args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DNALVO_BUILD_APP=ON -DNALVO_TEST_BUILD=OFF -DNALVO_BUILD_TESTS=OFF)
  targets=(nalvo-workspace)
fi

echo "== building the page"
npm --prefix "$root/web" run build --silent

echo "== building the host ($build_dir)"
cmake -S "$root/host" -B "$build_dir" "${cmake_args[@]}" >/dev/null
cmake --build "$build_dir" -j "$jobs" --target "${targets[@]}"
