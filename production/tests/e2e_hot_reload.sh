#!/usr/bin/env bash
# Hot reload on a private copy of the production: every way of saving a shader
# is seen once, a broken shader keeps the old picture animating, and deleting
# and re-creating a shader does not end the program.
. "$(dirname "$0")/lib.sh"

dir=$(copy_production)
shader=$dir/src/shaders/post1.comp
original=$work/post1.orig
cp "$shader" "$original"
start "$dir" LOG_LEVEL=info,ruv::app::app=debug,ruv::vulkan=trace
check "comes up" wait_running

reloads() { grep -c 'DEBUG ruv::app::app\] Reloading shader: ".*/src/shaders/post1.comp"$' "$log"; }
# Waits until the number of reload lines reaches $1 (bounded), then lets a frame or two pass.
wait_reloads() {
  local deadline=$((SECONDS + 60))
  while [ "$(reloads)" -lt "$1" ] && [ $SECONDS -lt $deadline ]; do sleep 0.1; done
  sleep 1
  [ "$(reloads)" -eq "$1" ]
}


n=0
screenshot "$work/before.png"
for style in in-place rename sed; do
  n=$((n + 1))
  case $style in
    in-place) printf '\n// in-place %s\n' "$n" >>"$shader" ;;
    rename) cp "$shader" "$dir/src/shaders/.post1.tmp" && printf '\n// renamed %s\n' "$n" >>"$dir/src/shaders/.post1.tmp" \
              && mv "$dir/src/shaders/.post1.tmp" "$shader" ;;
    sed) sed -i "s|^// in-place .*|// sed $n|" "$shader" ;;
  esac
  check "[$style] one reload logged" wait_reloads "$n"
done
check "the picture animates after reloads" animates "$work"

# A broken shader: one Error line with the compiler's text; the old pipeline keeps drawing.
errors_before=$(grep -c 'ERROR ruv::app::app\]' "$log")
printf '\nthis is not glsl\n' >>"$shader"
n=$((n + 1))
check "[broken] one reload logged" wait_reloads "$n"
compile_errors() { grep -c 'ERROR ruv::app::app\] .*compilation error' "$log"; }
wait_log 'ERROR ruv::app::app\] .*compilation error' 30
check "[broken] one Error line with the compiler's text" test "$(compile_errors)" -eq $((errors_before + 1))
check "[broken] the picture keeps animating" animates "$work"
check "[broken] still running" alive

# Fixed again: reloads and compiles.
cp "$original" "$shader"
n=$((n + 1))
check "[fixed] reloaded" wait_reloads "$n"
check "[fixed] no new error" test "$(compile_errors)" -eq $((errors_before + 1))

# Deleted, then re-created a moment later.
rm "$shader"
n=$((n + 1))
check "[deleted] reload attempted" wait_reloads "$n"
check "[deleted] the failure is logged" wait_log 'ERROR ruv::app::app\] Failed to read file: ".*post1\.comp"' 30
check "[deleted] still running" alive
cp "$original" "$shader"
n=$((n + 1))
check "[re-created] reloaded from the new file" wait_reloads "$n"
check "[re-created] still running" alive

# Two shaders saved together: both reload.
reloads_before=$(reloads)
printf '\n// both\n' >>"$dir/src/shaders/post2.comp"
printf '\n// both\n' >>"$shader"
check "two files saved together both reload" eventually 30 bash -c \
  'grep -q "Reloading shader: .*post2.comp" "$0" && [ "$(grep -c "Reloading shader: .*post1.comp" "$0")" -gt "$1" ]' "$log" "$reloads_before"

xdotool key Escape
finish 60
check "exits with status 0 (got $status)" test "$status" -eq 0
check "no validation errors" no_validation_errors
done_testing
