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
  local deadline=$((SECONDS + 20))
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
check "the picture animates after reloads" bash -c 'import -window root -depth 8 "$0/x.png"; sleep 0.5; import -window root -depth 8 "$0/y.png"; [ "$(compare -metric AE "$0/x.png" "$0/y.png" null: 2>&1 | cut -d" " -f1)" != 0 ]' "$work"

# A broken shader: one Error line with the compiler's text; the old pipeline keeps drawing.
errors_before=$(grep -c 'ERROR ruv::app::app\]' "$log")
printf '\nthis is not glsl\n' >>"$shader"
n=$((n + 1))
check "[broken] one reload logged" wait_reloads "$n"
check "[broken] one Error line with the compiler's text" \
  test "$(grep -c 'ERROR ruv::app::app\] .*compilation error' "$log")" -eq $((errors_before + 1))
screenshot "$work/broken1.png"; sleep 0.7; screenshot "$work/broken2.png"
check "[broken] the picture keeps animating" differs "$work/broken1.png" "$work/broken2.png"
check "[broken] still running" alive

# Fixed again: reloads and compiles.
cp "$original" "$shader"
n=$((n + 1))
check "[fixed] reloaded" wait_reloads "$n"
check "[fixed] no new error" test "$(grep -c 'ERROR ruv::app::app\] .*compilation error' "$log")" -eq $((errors_before + 1))

# Deleted, then re-created a moment later.
rm "$shader"
sleep 1
check "[deleted] still running" alive
cp "$original" "$shader"
sleep 2
check "[re-created] still running" alive
check "[re-created] reloaded from the new file" \
  bash -c 'tail -n 20 "$0" | grep -q "Reloading shader: .*post1.comp"' "$log"

# Two shaders saved together: both reload.
printf '\n// both\n' >>"$dir/src/shaders/post2.comp"
printf '\n// both\n' >>"$shader"
sleep 2
check "two files saved together both reload" \
  bash -c 'tail -n 20 "$0" | grep -q "Reloading shader: .*post2.comp" && tail -n 20 "$0" | grep -q "Reloading shader: .*post1.comp"' "$log"

xdotool key Escape
finish 60
check "exits with status 0 (got $status)" test "$status" -eq 0
check "no validation errors" no_validation_errors
done_testing
