#!/usr/bin/env bash
# Sets up a fresh machine, builds, and runs every test: host unit and bridge
# tests (ctest), page tests (Vitest), end-to-end tests in the real window (Xvfb).
set -uo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/install-deps.sh" --with-test-tools || exit 1

status=0
declare -a results=()
step() {
  local name="$1"; shift
  echo
  echo "== $name"
  if "$@"; then results+=("ok    $name"); else results+=("FAIL  $name"); status=1; fi
}

# The runs are the same whoever starts them: a test that opens a terminal names
# its shell, and one that forgets fails here as it would where SHELL is unset.
unset SHELL

step "page tests (vitest)" npm --prefix "$root/web" test --silent
step "build (test build)" "$root/scripts/build.sh" --test
if [[ ${results[-1]} == ok* ]]; then
  step "host tests (ctest)" ctest --test-dir "$root/host/build-test" --output-on-failure -j "$(nproc)"
  step "end-to-end tests (Xvfb)" env NALVO_APP="$root/host/build-test/nalvo-workspace" \
    NALVO_STANDINS="$root/host/build-test/tests" "$root/e2e/run.sh"
fi

echo
printf '%s\n' "${results[@]}"
exit $status
