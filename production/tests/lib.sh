# Shared steps of the end-to-end tests: run the built production inside the
# test session, drive it with keys, read its log and look at the screen.
# Every wait is bounded; a test never hangs.
set -uo pipefail

: "${PRODUCTION:?path of the production executable}"
: "${PRODUCTION_DIR:?the production folder (holds src/shaders and src/music)}"
: "${HARNESS_DIR:?run inside tests/harness/session}"

work=$(mktemp -d "$HARNESS_DIR/e2e.XXXXXX")
failures=0
pid=""

fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
pass() { echo "ok: $*"; }
check() { local what=$1; shift; if "$@"; then pass "$what"; else fail "$what"; fi; }

# A private copy of the production folder, so tests may edit its shaders.
copy_production() {
  local dest=$work/production.$RANDOM
  mkdir -p "$dest"
  cp -r "$PRODUCTION_DIR/src" "$dest/"
  echo "$dest"
}

# start DIR [env assignments...]: runs the production in DIR, stderr to $work/stderr.N
runs=0
start() {
  local dir=$1; shift
  runs=$((runs + 1))
  log=$work/stderr.$runs
  (cd "$dir" && exec env LOG_STYLE=never "$@" "$PRODUCTION" 2>"$log") &
  pid=$!
}

# Waits up to $2 seconds (default 60) for a line matching the extended regex $1 in the log.
wait_log() {
  local pattern=$1 limit=${2:-60}
  local deadline=$((SECONDS + limit))
  while [ $SECONDS -lt $deadline ]; do
    grep -qE -- "$pattern" "$log" 2>/dev/null && return 0
    kill -0 "$pid" 2>/dev/null || { grep -qE -- "$pattern" "$log" 2>/dev/null; return; }
    sleep 0.1
  done
  return 1
}

# Waits until the window exists and has the focus.
wait_window() {
  timeout 60 xdotool search --sync --name '^ruv$' >/dev/null 2>&1 || return 1
  local id
  id=$(xdotool search --name '^ruv$' | head -n1)
  timeout 10 xdotool windowactivate --sync "$id" >/dev/null 2>&1 || true
}

# The first frames have been drawn once the five pipelines exist and a moment has passed.
wait_running() {
  wait_window || return 1
  wait_log 'Created compute pipeline: .*' 120 || return 1
  local deadline=$((SECONDS + 120))
  while [ $SECONDS -lt $deadline ]; do
    [ "$(grep -c 'Created compute pipeline: ' "$log")" -ge 5 ] && { sleep 2; return 0; }
    sleep 0.2
  done
  return 1
}

# finish [limit]: waits for the program to end; sets $status (124 after the limit, when it is killed).
finish() {
  local limit=${1:-60}
  local deadline=$((SECONDS + limit))
  while kill -0 "$pid" 2>/dev/null && [ $SECONDS -lt $deadline ]; do sleep 0.1; done
  if kill -0 "$pid" 2>/dev/null; then
    kill -9 "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
    status=124
  else
    wait "$pid"
    status=$?
  fi
}

alive() { kill -0 "$pid" 2>/dev/null; }

# screenshot FILE: the whole screen as PNG.
screenshot() { import -window root -depth 8 "$1" 2>/dev/null; }
# Standard deviation of the picture's intensity (0 for a uniform picture).
picture_spread() { convert "$1" -colorspace Gray -format '%[fx:standard_deviation]' info:; }
# Number of pixels that differ between two pictures.
picture_difference() { compare -metric AE "$1" "$2" null: 2>&1 | cut -d' ' -f1; }
differs() { [ "$(picture_difference "$1" "$2")" != 0 ]; }
not_uniform() { awk -v s="$(picture_spread "$1")" 'BEGIN { exit !(s > 0.01) }'; }

# Frames can be slow on a loaded machine (software rendering with validation), so
# the looks below wait for what they expect, up to a bound, instead of a fixed time.

# eventually SECONDS command...: retries the command once a second until it succeeds.
eventually() {
  local deadline=$((SECONDS + $1)); shift
  until "$@"; do
    [ $SECONDS -lt $deadline ] || return 1
    sleep 1
  done
}

# shows_picture FILE: waits until the screen is not uniform, leaving it in FILE.
shows_picture() {
  local deadline=$((SECONDS + 90))
  while [ $SECONDS -lt $deadline ]; do
    screenshot "$1" && not_uniform "$1" && return 0
    sleep 1
  done
  return 1
}

# animates DIR: a look at least a second after another differs from it.
animates() {
  local deadline=$((SECONDS + 60))
  screenshot "$1/anim-a.png" || return 1
  while [ $SECONDS -lt $deadline ]; do
    sleep 1
    screenshot "$1/anim-b.png" && differs "$1/anim-a.png" "$1/anim-b.png" && return 0
  done
  return 1
}

no_validation_errors() { ! grep -q 'ERROR ruv::vulkan\] \[Validation\]' "$log"; }

done_testing() {
  if [ "$failures" -gt 0 ]; then
    echo "$failures check(s) failed; logs in $work" >&2
    exit 1
  fi
  rm -rf "$work"
}
