#!/usr/bin/env bash
# The page is built again when, and only when, something it is built from
# changed, and a build that did not finish is never taken for done. Runs
# scripts/build.sh in a scratch checkout holding a tiny page, with npm, node
# and cmake replaced by stand-ins on PATH: npm's "build" writes dist/ from the
# page's files (or fails half way when told to), cmake only notes its calls.
# Building the real page takes half a minute a case; what is tested here is
# which inputs send build.sh to npm, not what npm makes.
#   scripts/build.test.sh
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
scratch="$(mktemp -d "${TMPDIR:-/tmp}/nalvo-build-test.XXXXXX")"
trap 'rm -rf "$scratch"' EXIT

repo="$scratch/repo" bin="$scratch/bin"
mkdir -p "$repo/scripts" "$bin"
cp "$here"/*.sh "$repo/scripts/"
web="$repo/web"
mkdir -p "$web/src/lib" "$web/node_modules/vite" "$web/node_modules/.vite"
printf '<div id="root"></div>\n' >"$web/index.html"
printf '{"scripts":{"build":"tsc && vite build"}}\n' >"$web/package.json"
printf '{"lockfileVersion":3,"packages":{"node_modules/vite":{"version":"8.0.0"}}}\n' >"$web/package-lock.json"
cp "$web/package-lock.json" "$web/node_modules/.package-lock.json"
printf '{"name":"vite","version":"8.0.0"}\n' >"$web/node_modules/vite/package.json"
printf 'export default {}\n' >"$web/vite.config.ts"
printf '{}\n' >"$web/tsconfig.json"
printf 'export const a = 1;\n' >"$web/src/main.tsx"
printf 'export const b = 2;\n' >"$web/src/lib/b.ts"
printf 'v20.0.0\n' >"$scratch/node-version"

# npm --prefix <web> run build: dist/ emptied, then every file of the page
# but the installed packages copied into it, as a build would turn them into
# its output. With $scratch/fail present it writes all of dist/ and then
# fails, as a build whose last step (the bridge's script) fails would.
cat >"$bin/npm" <<EOF
#!/usr/bin/env bash
set -euo pipefail
[[ "\$1" == --prefix && "\$3" == run && "\$4" == build ]] || { echo "npm stand-in: unexpected \$*" >&2; exit 2; }
web="\$2" dist="\$2/../dist"
echo build >>"$scratch/npm.log"
rm -rf "\$dist" && mkdir -p "\$dist"
cp -R "\$web/." "\$dist/" && rm -rf "\$dist/node_modules"
[[ -e "$scratch/edit-during-build" ]] && { rm "$scratch/edit-during-build"; echo "// edited" >>"\$web/src/main.tsx"; }
[[ -e "$scratch/fail" ]] && { rm "$scratch/fail"; echo "build failed" >&2; exit 1; }
exit 0
EOF
cat >"$bin/node" <<EOF
#!/usr/bin/env bash
[[ "\$1" == --version ]] && exec cat "$scratch/node-version"
exit 2
EOF
cat >"$bin/cmake" <<EOF
#!/usr/bin/env bash
echo "\$*" >>"$scratch/cmake.log"
EOF
chmod +x "$bin"/*

failures=0
builds() { [[ -f "$scratch/npm.log" ]] && wc -l <"$scratch/npm.log" || echo 0; }
# Runs build.sh [args] and says whether it built the page and how it ended.
run_build() {
  local before status=0
  before=$(builds)
  PATH="$bin:$PATH" "$repo/scripts/build.sh" "$@" >"$scratch/out.log" 2>&1 || status=$?
  local after
  after=$(builds)
  if ((after > before)); then echo -n "built"; else echo -n "skipped"; fi
  ((status == 0)) && echo " ok" || echo " failed"
}
check() {
  local name="$1" want="$2" got="$3"
  if [[ "$got" == "$want" ]]; then
    echo "ok   $name: $got"
  else
    echo "FAIL $name: $got, expected $want"
    sed 's/^/       /' "$scratch/out.log"
    failures=$((failures + 1))
  fi
}

# name | change | build.sh's arguments | expected | expected of the next run, nothing changed
cases=(
  "a fresh clone||--test|built ok|skipped ok"
  "a page source changed|echo '// x' >>\"\$web/src/lib/b.ts\"|--test|built ok|skipped ok"
  "a page source added|echo 'export {}' >\"\$web/src/lib/c.ts\"|--test|built ok|skipped ok"
  "a page source removed|rm \"\$web/src/lib/c.ts\"|--test|built ok|skipped ok"
  "a page source renamed|mv \"\$web/src/lib/b.ts\" \"\$web/src/lib/d.ts\"|--test|built ok|skipped ok"
  "index.html changed|echo '<p>' >>\"\$web/index.html\"|--test|built ok|skipped ok"
  "a config changed|echo '// y' >>\"\$web/vite.config.ts\"|--test|built ok|skipped ok"
  "the lock file changed|sed -i s/8.0.0/8.0.1/ \"\$web/package-lock.json\"|--test|built ok|skipped ok"
  "a package reinstalled|sed -i s/8.0.0/8.0.1/ \"\$web/node_modules/.package-lock.json\"|--test|built ok|skipped ok"
  "a package's file edited by hand|echo '{}' >\"\$web/node_modules/vite/index.js\"|--test|built ok|skipped ok"
  "an environment file added|echo 'VITE_X=1' >\"\$web/.env\"|--test|built ok|skipped ok"
  "another Node.js|echo v22.0.0 >\"\$scratch/node-version\"|--test|built ok|skipped ok"
  "dist/ deleted|rm -rf \"\$repo/dist\"|--test|built ok|skipped ok"
  "a file of dist/ edited by hand|echo edited >>\"\$repo/dist/index.html\"|--test|built ok|skipped ok"
  "a file added to dist/|echo extra >\"\$repo/dist/extra.js\"|--test|built ok|skipped ok"
  "a file removed from dist/|rm \"\$repo/dist/index.html\"|--test|built ok|skipped ok"
  "the plain build after the test build|:||skipped ok|"
  "a page source touched, same bytes|touch \"\$web/src/main.tsx\"||skipped ok|"
  "the page's build cache written|echo {} >\"\$web/node_modules/.vite/results.json\"||skipped ok|"
  "a build that failed after writing dist/|touch \"\$scratch/fail\"; echo '// z' >>\"\$web/src/main.tsx\"||built failed|built ok"
  "a source edited while the page builds|touch \"\$scratch/edit-during-build\"; echo '// w' >>\"\$web/src/main.tsx\"||built ok|built ok"
  "then nothing changed|:|--test|skipped ok|"
)
for row in "${cases[@]}"; do
  IFS='|' read -r name change args want next <<<"$row"
  eval "$change"
  # shellcheck disable=SC2086 # args is one word or none
  check "$name" "$want" "$(run_build $args)"
  # shellcheck disable=SC2086
  [[ -z "$next" ]] || check "  and the next run" "$next" "$(run_build $args)"
done

# The host is built each time, in the folder of the build asked for.
grep -q -- "--build $repo/host/build-test " "$scratch/cmake.log" || { echo "FAIL no test build of the host"; failures=$((failures + 1)); }
grep -q -- "--build $repo/host/build " "$scratch/cmake.log" || { echo "FAIL no plain build of the host"; failures=$((failures + 1)); }

((failures == 0)) || { echo "$failures failure(s)"; exit 1; }
echo "all cases passed"
