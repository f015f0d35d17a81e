#!/usr/bin/env bash
# The page is packed into the executable again only when its files changed:
# a page folder rewritten with the same bytes (what a page build with nothing
# changed leaves) must neither pack it again nor rebuild what links it, and a
# changed, added or removed file must. Configures the host in a scratch folder
# around a tiny page and builds the packed page's library alone, with each
# generator this machine has.
#   page_embedding_test.sh HOST_SOURCE_DIR
set -euo pipefail
host="$(cd "${1:?usage: page_embedding_test.sh HOST_SOURCE_DIR}" && pwd)"
scratch="$(mktemp -d "${TMPDIR:-/tmp}/nalvo-embed-test.XXXXXX")"
trap 'rm -rf "$scratch"' EXIT

generators=("Unix Makefiles")
command -v ninja >/dev/null && generators+=(Ninja)

# Runs every case with one generator in a folder of its own; prints a line a
# case and ends non-zero when one failed.
run_cases() {
  local generator="$1" work="$2" failures=0
  local page="$work/page" build="$work/build"
  mkdir -p "$page/assets"
  printf '<!doctype html><title>t</title>\n' >"$page/index.html"
  printf 'console.log(1);\n' >"$page/assets/a.js"
  printf 'body{}\n' >"$page/assets/a.css"

  if ! cmake -S "$host" -B "$build" -G "$generator" -DCMAKE_BUILD_TYPE=Release -DNALVO_BUILD_TESTS=OFF \
      -DNALVO_BUILD_APP=ON "-DNALVO_DIST_DIR=$page" >"$work/configure.log" 2>&1; then
    cat "$work/configure.log"
    echo "FAIL [$generator] configuring the host"
    exit 1
  fi
  library="$build/libnalvo_embedded_page.a"

  # Builds the packed page and says whether the page was packed again and
  # whether its library was made again.
  build_page() {
    local before=""
    [[ -e "$library" ]] && before="$(stat -c %y "$library")"
    if ! cmake --build "$build" --target nalvo_embedded_page >"$work/build.log" 2>&1; then
      cat "$work/build.log"
      echo "FAIL [$generator] building the packed page"
      exit 1
    fi
    local packed=no relinked=no
    grep -q '^embedded [0-9]* page files' "$work/build.log" && packed=yes
    [[ "$(stat -c %y "$library")" != "$before" ]] && relinked=yes
    echo "packed=$packed relinked=$relinked"
  }
  same_bytes_new_times() {
    sleep 0.05
    local f
    while IFS= read -r -d '' f; do
      cp "$f" "$f.tmp" && mv "$f.tmp" "$f"
    done < <(find "$page" -type f -print0)
  }

  # step | what changes in the page folder | expected
  cases=(
    "first build|:|packed=yes relinked=yes"
    "nothing changed|:|packed=no relinked=no"
    "every file written again, same bytes|same_bytes_new_times|packed=no relinked=no"
    "still nothing changed|:|packed=no relinked=no"
    "a file's bytes changed|printf 'console.log(2);\n' >\"\$page/assets/a.js\"|packed=yes relinked=yes"
    "nothing changed after it|:|packed=no relinked=no"
    "a file added|printf 'x' >\"\$page/assets/b.js\"|packed=yes relinked=yes"
    "a file removed|rm \"\$page/assets/a.css\"|packed=yes relinked=yes"
    "a file renamed|mv \"\$page/assets/b.js\" \"\$page/assets/c.js\"|packed=yes relinked=yes"
    "a hidden file added|printf 'y' >\"\$page/.well-known\"|packed=yes relinked=yes"
    "last, nothing changed|:|packed=no relinked=no"
  )
  for row in "${cases[@]}"; do
    IFS='|' read -r name change want <<<"$row"
    eval "$change"
    got="$(build_page)"
    if [[ "$got" == "$want" ]]; then
      echo "ok   [$generator] $name: $got"
    else
      echo "FAIL [$generator] $name: $got, expected $want"
      failures=$((failures + 1))
    fi
  done

  # What was packed last is the page as it is now.
  table="$build/generated/page_assets.cpp"
  for want in '"/index.html"' '"/assets/a.js"' '"/assets/c.js"' '"/.well-known"'; do
    grep -qF "$want" "$table" || { echo "FAIL [$generator] $want is not in the packed page"; failures=$((failures + 1)); }
  done
  for gone in '"/assets/a.css"' '"/assets/b.js"'; do
    ! grep -qF "$gone" "$table" || { echo "FAIL [$generator] $gone is still in the packed page"; failures=$((failures + 1)); }
  done
  ((failures == 0))
}

# The generators side by side: most of the time is each one's first configure.
pids=()
for i in "${!generators[@]}"; do
  mkdir -p "$scratch/$i"
  run_cases "${generators[$i]}" "$scratch/$i" >"$scratch/$i.out" 2>&1 &
  pids+=($!)
done
status=0
for i in "${!generators[@]}"; do
  wait "${pids[$i]}" || status=1
  cat "$scratch/$i.out"
done
((status == 0)) || { echo "some cases failed"; exit 1; }
echo "all cases passed"
