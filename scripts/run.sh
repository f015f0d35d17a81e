#!/usr/bin/env bash
# Sets up a fresh machine, builds, and starts Nalvo Workspace.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh"

# Without the real agent tool on this machine, start with the stand-in so that
# sign-in and the demo agent work.
have_tool=0
for c in "$HOME/.local/bin/nalvocode" "$HOME/.bun/bin/nalvocode" /usr/local/bin/nalvocode; do
  [[ -e "$c" ]] && have_tool=1
done
command -v nalvocode >/dev/null && have_tool=1
if [[ $have_tool -eq 0 && -x "$root/scripts/stand-ins/nalvocode" ]]; then
  echo "note: the nalvocode agent tool is not installed; using the stand-in from scripts/stand-ins"
  echo "      (a demo agent without AI: sign-in is simulated and agents answer scripted replies)"
  export PATH="$root/scripts/stand-ins:$PATH"
fi

exec "$root/host/build/nalvo-workspace" "$@"
