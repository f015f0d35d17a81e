#!/usr/bin/env bash
# Installs what building and running need on a fresh Debian 12 machine, and
# with --with-test-tools what testing needs too: system packages when
# missing, then the npm trees from their lock files.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

apt_packages=(
  build-essential cmake pkg-config git procps curl ca-certificates
  libwebkit2gtk-4.1-dev libgtk-3-dev nlohmann-json3-dev libbrotli-dev
)
npm_trees=(web)
if [[ "${1:-}" == "--with-test-tools" ]]; then
  apt_packages+=(googletest libgtest-dev xvfb xauth webkit2gtk-driver xdotool imagemagick openssl libssl-dev)
  npm_trees+=(e2e host/tests/mcp-peer)
fi

# One query for them all: on a machine where everything is installed, starting
# dpkg-query is most of what this step costs, and each run of the run command
# starts here.
installed=$'\n'"$(dpkg-query -W -f='${Package} ${Status}\n' "${apt_packages[@]}" 2>/dev/null || true)"$'\n'
missing=()
for p in "${apt_packages[@]}"; do
  [[ "$installed" == *$'\n'"$p install ok installed"$'\n'* ]] || missing+=("$p")
done
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  missing+=(nodejs npm)
fi
if ((${#missing[@]})); then
  echo "installing system packages: ${missing[*]}"
  sudo_cmd=()
  [[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# npm trees: installed from their lock files, again only when the lock changed.
for dir in "${npm_trees[@]}"; do
  [[ -f "$root/$dir/package-lock.json" ]] || continue
  stamp="$root/$dir/node_modules/.lock-stamp"
  if [[ ! -f "$stamp" ]] || ! cmp -s "$root/$dir/package-lock.json" "$stamp"; then
    echo "installing npm packages in $dir"
    (cd "$root/$dir" && npm ci --no-audit --no-fund --loglevel=error)
    cp "$root/$dir/package-lock.json" "$stamp"
  fi
done
