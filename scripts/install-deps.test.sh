#!/usr/bin/env bash
# The set-up installs what is missing and nothing else: runs
# scripts/install-deps.sh in a scratch checkout with dpkg-query, apt-get, sudo
# and npm replaced by stand-ins on PATH that answer from, and note their calls
# in, files of the scratch folder.
#   scripts/install-deps.test.sh
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
scratch="$(mktemp -d "${TMPDIR:-/tmp}/nalvo-deps-test.XXXXXX")"
trap 'rm -rf "$scratch"' EXIT

repo="$scratch/repo" bin="$scratch/bin"
mkdir -p "$repo/scripts" "$repo/web/node_modules" "$bin"
cp "$here/install-deps.sh" "$repo/scripts/"
echo '{"lockfileVersion":3}' >"$repo/web/package-lock.json"
cp "$repo/web/package-lock.json" "$repo/web/node_modules/.lock-stamp"

# dpkg-query -W -f=FORMAT PKG...: the lines of $scratch/dpkg for the packages
# asked, as "<name> <status>"; fails when one is unknown, as dpkg-query does.
cat >"$bin/dpkg-query" <<EOF
#!/usr/bin/env bash
shift 2
status=0
for p in "\$@"; do
  grep "^\$p " "$scratch/dpkg" || { echo "dpkg-query: no packages found matching \$p" >&2; status=1; }
done
exit \$status
EOF
# apt-get install: noted, and what it installs is then installed.
cat >"$bin/apt-get" <<EOF
#!/usr/bin/env bash
[[ "\$1" == update ]] && exit 0
echo "\$*" >>"$scratch/apt.log"
for p in "\$@"; do [[ "\$p" == -* || "\$p" == install ]] || echo "\$p install ok installed" >>"$scratch/dpkg"; done
EOF
printf '#!/usr/bin/env bash\nexec "$@"\n' >"$bin/sudo"
printf '#!/usr/bin/env bash\necho "$PWD $*" >>"%s/npm.log"\nmkdir -p node_modules\n' "$scratch" >"$bin/npm"
printf '#!/usr/bin/env bash\necho v20.0.0\n' >"$bin/node"
chmod +x "$bin"/*

everything=(build-essential cmake pkg-config git procps curl ca-certificates libwebkit2gtk-4.1-dev libgtk-3-dev
  nlohmann-json3-dev libbrotli-dev)
installed() { for p in "$@"; do echo "$p install ok installed"; done; }

failures=0
check() {
  if [[ "$2" == "$3" ]]; then echo "ok   $1"; else echo "FAIL $1: got \"$2\", expected \"$3\""; failures=$((failures + 1)); fi
}
run() {
  rm -f "$scratch/apt.log" "$scratch/npm.log"
  PATH="$bin:$PATH" "$repo/scripts/install-deps.sh" "$@" >"$scratch/out.log" 2>&1 || echo "exit $?" >>"$scratch/apt.log"
  apt="$(cat "$scratch/apt.log" 2>/dev/null || true)"
  npm="$(cat "$scratch/npm.log" 2>/dev/null || true)"
}

installed "${everything[@]}" >"$scratch/dpkg"
run
check "everything installed: no package installed" "$apt|$npm" "|"

# Removed with its settings kept, never installed, and one installed for two
# architectures: only the first two are missing.
{
  installed "${everything[@]}" | grep -v -e '^cmake ' -e '^libgtk-3-dev ' -e '^git '
  echo "cmake deinstall ok config-files"
  installed git git
} >"$scratch/dpkg"
run
check "missing packages: exactly those installed" "$apt" \
  "install -y -qq --no-install-recommends cmake libgtk-3-dev"

installed "${everything[@]}" googletest libgtest-dev xvfb xauth webkit2gtk-driver imagemagick openssl libssl-dev >"$scratch/dpkg"
mkdir -p "$repo/e2e"
echo '{}' >"$repo/e2e/package-lock.json"
run --with-test-tools
check "test tools: the missing one, and the test tree's npm packages" "$apt|$npm" \
  "install -y -qq --no-install-recommends xdotool|$repo/e2e ci --no-audit --no-fund --loglevel=error"
run --with-test-tools
check "test tools again: nothing" "$apt|$npm" "|"

echo '{"lockfileVersion":3,"x":1}' >"$repo/web/package-lock.json"
run
check "the lock file changed: npm ci again" "$npm" "$repo/web ci --no-audit --no-fund --loglevel=error"

((failures == 0)) || { cat "$scratch/out.log"; echo "$failures failure(s)"; exit 1; }
echo "all cases passed"
