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

web="$root/web" dist="$root/dist"
# The page (type-checking and two Vite builds, about half a minute) is built
# again only when something it is built from changed, or when dist/ is no
# longer what the last build left there. What it is built from: every file of
# web/ but the installed packages (the sources and their tests, which the
# type-check reads; index.html; package.json with the build command, its lock
# file, the configs, .env files), the installed packages (names, sizes and times
# of their files, and npm's record of the tree; not npm's and Vite's caches
# beside them), the version of Node.js, and the environment Vite reads
# (VITE_* and NODE_ENV). Sources are compared by their bytes: a file saved
# again unchanged makes the same page.
page_stamp="$web/node_modules/.nalvo-page-build"
# What the page is built from, as text; fails when any of it cannot be read.
page_inputs() {
  cd "$web" || return 1
  find . -path ./node_modules -prune -o \( -type f -o -type l \) -print0 | LC_ALL=C sort -z |
    xargs -0r sha256sum -- || return 1
  find node_modules -mindepth 1 -path 'node_modules/.*' -prune -o -printf '%P %s %T@ %y %l\n' |
    LC_ALL=C sort || return 1
  if [[ -e node_modules/.package-lock.json ]]; then
    sha256sum -- node_modules/.package-lock.json || return 1
  else
    echo "no record of the installed tree"
  fi
  node --version || return 1
  env -0 | { LC_ALL=C grep -z -E '^(VITE_[A-Za-z0-9_]*|NODE_ENV)=' || true; } | LC_ALL=C sort -z | tr '\0' '\n'
}
# What the last build left in dist/, as text.
page_output() {
  cd "$dist" || return 1
  find . \( -type f -o -type l \) -print0 | LC_ALL=C sort -z | xargs -0r sha256sum --
}
# A digest of what a command prints, or nothing when it failed: what cannot be
# read is never taken as unchanged.
digest_of() {
  local digest
  digest="$("$@" 2>/dev/null | sha256sum)" || return 0
  echo "${digest%% *}"
}

inputs="$(digest_of page_inputs)"
if [[ -n "$inputs" && -f "$page_stamp" ]] &&
   [[ "$(cat "$page_stamp")" == "$inputs $(digest_of page_output)" ]]; then
  echo "== the page is up to date"
else
  echo "== building the page"
  # No stamp while the build runs: one that fails or is stopped half way
  # leaves none, and the next run builds again.
  rm -f "$page_stamp"
  npm --prefix "$web" run build --silent
  # The inputs as they were when the build started: a source changed since
  # then is built at the next run. Without a stamp (nothing could be read, or
  # written) the next run builds again.
  output="$(digest_of page_output)"
  if [[ -n "$inputs" && -n "$output" ]]; then
    { printf '%s %s\n' "$inputs" "$output" >"$page_stamp.tmp" && mv "$page_stamp.tmp" "$page_stamp"; } 2>/dev/null ||
      rm -f "$page_stamp.tmp"
  fi
fi

echo "== building the host ($build_dir)"
cmake -S "$root/host" -B "$build_dir" "${cmake_args[@]}" >/dev/null
cmake --build "$build_dir" -j "$jobs" --target "${targets[@]}"
