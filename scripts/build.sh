#!/usr/bin/env bash
# Builds the page into dist/ and the host around it.
#   scripts/build.sh            release build in host/build
#   scripts/build.sh --test     test build (automation and test seams) in host/build-test
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build_dir="$root/host/build"
cmake_args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DNALVO_BUILD_APP=ON -DNALVO_TEST_BUILD=OFF)
if [[ "${1:-}" == "--test" ]]; then
  build_dir="$root/host/build-test"
  cmake_args[2]=-DNALVO_TEST_BUILD=ON
fi
jobs="$(nproc)"

echo "== building the page"
npm --prefix "$root/web" run build --silent

echo "== building the host ($build_dir)"
cmake -S "$root/host" -B "$build_dir" "${cmake_args[@]}" >/dev/null
cmake --build "$build_dir" -j "$jobs"
