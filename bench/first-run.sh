#!/usr/bin/env bash
# What a new user waits for: a fresh clone of a commit, `scripts/run.sh` on a
# few cores, until the application's window is on the screen; then the same
# clone's `scripts/run.sh` once more with nothing changed, as the next start.
#
#   bench/first-run.sh COMMIT [COMMIT...]
#
# Each commit is cloned from this repository into a new folder and started
# under an Xvfb of its own, pinned to BENCH_CPUS (default "0,1": two cores).
# Prints, for each, the seconds from the start of run.sh to the window being
# mapped, the seconds to the start of the application, how many files the
# build compiled and which test programs it linked; for the second start the
# same times and which steps ran again (the page's build, its embedding,
# compiling). System packages are whatever this machine has; npm's download
# cache is shared.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
repo="$(cd "$here/.." && pwd)"
cpus="${BENCH_CPUS:-0,1}"
limit="${BENCH_FIRST_RUN_LIMIT:-3600}"
command -v xdotool >/dev/null || { echo "first-run: needs xdotool" >&2; exit 2; }

# Starts the clone's run.sh under an Xvfb of its own and waits for the window;
# sets t_app and t_window (seconds from the start, or empty) and leaves the
# command's output in $dir/run-$label.log.
start_and_wait() {
  local dir="$1" label="$2" display xvfb run_pid start now
  t_app="" t_window=""
  display=":$((100 + RANDOM % 400))"
  Xvfb "$display" -screen 0 1600x1000x24 -nolisten tcp >/dev/null 2>&1 &
  xvfb=$!
  sleep 1
  start=$(date +%s.%N)
  DISPLAY="$display" HOME="$dir/home" XDG_DATA_HOME="$dir/home/.local/share" \
    NPM_CONFIG_CACHE="${NPM_CONFIG_CACHE:-$HOME/.npm}" \
    setsid taskset -c "$cpus" "$dir/clone/scripts/run.sh" >"$dir/run-$label.log" 2>&1 &
  run_pid=$!
  while :; do
    now=$(date +%s.%N)
    if [[ -z "$t_app" ]] && pgrep -f "^$dir/clone/host/build/nalvo-workspace" >/dev/null; then
      t_app=$(echo "$now - $start" | bc)
    fi
    if [[ -n "$t_app" ]] && DISPLAY="$display" xdotool search --onlyvisible --name "Nalvo" >/dev/null 2>&1; then
      t_window=$(echo "$now - $start" | bc)
      break
    fi
    if ! kill -0 "$run_pid" 2>/dev/null; then
      echo "first-run: run.sh ($label run) ended before a window showed; its log: $dir/run-$label.log" >&2
      break
    fi
    if (($(echo "$now - $start > $limit" | bc))); then
      echo "first-run: no window after ${limit}s ($label run); its log: $dir/run-$label.log" >&2
      break
    fi
    sleep 0.1
  done
  kill -- -"$run_pid" 2>/dev/null || true
  wait "$run_pid" 2>/dev/null || true
  # The next run starts with none of this one's processes left.
  local waited=0
  while pgrep -f "^$dir/clone/host/build/nalvo-workspace" >/dev/null && ((waited++ < 100)); do sleep 0.1; done
  kill -KILL -- -"$run_pid" 2>/dev/null || true
  kill "$xvfb" 2>/dev/null || true
  wait "$xvfb" 2>/dev/null || true
}

run_one() {
  local commit="$1" dir first_app first_window rebuilt
  dir="$(mktemp -d /tmp/nalvo-first-run.XXXXXX)"
  git clone -q --no-checkout "$repo" "$dir/clone"
  git -C "$dir/clone" checkout -q "$commit"
  mkdir -p "$dir/home"
  local load_first load_second
  load_first="$(cut -d' ' -f1 /proc/loadavg)"
  start_and_wait "$dir" first
  first_app="$t_app" first_window="$t_window"
  local objects tests
  objects=$(find "$dir/clone/host/build" -name '*.o' 2>/dev/null | wc -l)
  tests=$(find "$dir/clone/host/build" -type f -perm -u+x \( -name 'nalvo_*tests' -o -name 'nalvo-bridge' \
    -o -name 'standin-*' \) -printf '%f ' 2>/dev/null)
  # The same clone started again with nothing changed, as a user's next start.
  load_second="$(cut -d' ' -f1 /proc/loadavg)"
  start_and_wait "$dir" second
  rebuilt=""
  grep -q "^== building the page" "$dir/run-second.log" && rebuilt+="page "
  grep -q "Embedding the page" "$dir/run-second.log" && rebuilt+="embedding "
  grep -q "Building CXX" "$dir/run-second.log" && rebuilt+="compiling "
  printf '%s  first run (load %s): window %ss, application started %ss, compiled %s files, test programs: %s\n' \
    "$(git -C "$dir/clone" rev-parse --short HEAD)" "$load_first" "${first_window:-none}" "${first_app:-none}" \
    "$objects" "${tests:-none}"
  printf '%s  second run (load %s): window %ss, application started %ss, done again: %s\n' \
    "$(git -C "$dir/clone" rev-parse --short HEAD)" "$load_second" "${t_window:-none}" "${t_app:-none}" \
    "${rebuilt:-nothing}"
  rm -rf "$dir"
}

echo "first run on a fresh clone, pinned to cores $cpus; load average $(cut -d' ' -f1-3 /proc/loadavg)"
for c in "$@"; do run_one "$c"; done
echo "load average at the end $(cut -d' ' -f1-3 /proc/loadavg)"
