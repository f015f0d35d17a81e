#!/usr/bin/env bash
# Runs the end-to-end tests against a test build of the executable under Xvfb.
#   NALVO_APP   the executable (default host/build-e2e/nalvo-workspace), built
#               with -DNALVO_TEST_BUILD=ON
#   NALVO_STANDINS  the folder with the compiled stand-ins (standin-quarn-sidecar,
#               standin-mcp-server); default: the tests folder of NALVO_APP's build
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
export NALVO_APP="${NALVO_APP:-$here/../host/build-e2e/nalvo-workspace}"
if [[ ! -x "$NALVO_APP" ]]; then
  echo "no test build at $NALVO_APP: cmake -S host -B host/build-e2e -DNALVO_TEST_BUILD=ON && make -C host/build-e2e nalvo-workspace standin-quarn-sidecar standin-mcp-server" >&2
  exit 1
fi
export NALVO_STANDINS="${NALVO_STANDINS:-$(dirname "$NALVO_APP")/tests}"
if [[ ! -d "$here/node_modules/selenium-webdriver" ]]; then
  npm --prefix "$here" ci --no-audit --no-fund --silent
fi
# One application at a time: the tests find their window on the shared screen.
# The time-out bounds each test file as a whole, not only each test in it.
exec xvfb-run -a -s "-screen 0 1600x1000x24" \
  node --test --test-concurrency=1 --test-timeout=240000 "$here"/tests/*.test.js
