#!/usr/bin/env bash
# Benchmark of the desktop host under Xvfb, with a bare WebKitGTK window as the
# yardstick for start-up and memory, and the demo agent started on its own as
# the yardstick for agent creation. Builds the reference window and the pixel
# watcher (visible.c) on the way. Needs a test build:
#   cmake -S host -B host/build-e2e -DNALVO_TEST_BUILD=ON && make -C host/build-e2e nalvo-workspace
#   bench/run.sh            (NALVO_APP overrides the executable; BENCH_ROUNDS and
#                            BENCH_ONLY are read by bench.mjs)
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
export NALVO_APP="${NALVO_APP:-$here/../host/build-e2e/nalvo-workspace}"
if [[ ! -d "$here/../e2e/node_modules/selenium-webdriver" ]]; then
  npm --prefix "$here/../e2e" ci --no-audit --no-fund --silent
fi
build="$(mktemp -d)"
trap 'rm -rf "$build"' EXIT
if [[ -z "${NALVO_REFERENCE:-}" ]]; then
  cc -O2 -o "$build/reference" "$here/reference.c" $(pkg-config --cflags --libs gtk+-3.0 webkit2gtk-4.1)
  export NALVO_REFERENCE="$build/reference"
fi
cc -O2 -o "$build/visible" "$here/visible.c" $(pkg-config --cflags --libs x11)
export NALVO_VISIBLE="$build/visible"
xvfb-run -a -s "-screen 0 1600x1000x24" node "$here/bench.mjs"
