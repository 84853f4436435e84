#!/usr/bin/env bash
# Hot reload on a private copy of the production: every way of saving a shader
# is seen once, a broken shader keeps the old picture animating, deleting
# and re-creating a shader does not end the program, and saves still reload
# after the whole shader folder was deleted and copied back.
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

# The whole shader folder deleted and copied back (a branch switch, rsync --delete,
# a restored backup): the old pipelines keep drawing meanwhile, and saves after
# the restore still reload.
all_reloads() { grep -c 'Reloading shader: ' "$log"; }
read_failures() { grep -c 'ERROR ruv::app::app\] Failed to read file: ' "$log"; }
all_errors() { grep -c '^\[[^ ]* ERROR ' "$log"; }
# above N command...: the command prints a number above N.
above() { local limit=$1; shift; [ "$("$@")" -gt "$limit" ]; }
# Waits (bounded) until no reload has been logged for two seconds.
reloads_quiet() {
  local deadline=$((SECONDS + 60)) last=-1
  while [ $SECONDS -lt $deadline ]; do
    [ "$(all_reloads)" -eq "$last" ] && return 0
    last=$(all_reloads)
    sleep 2
  done
  return 1
}
# is_red FILE: pixels near the corners (the pointer sits at the centre) are pure red.
is_red() {
  [ "$(convert "$1" -format '%[hex:u.p{40,40}] %[hex:u.p{900,40}] %[hex:u.p{40,480}] %[hex:u.p{900,480}]' info:)" \
    = "FF0000 FF0000 FF0000 FF0000" ]
}
shows_red() { screenshot "$1" && is_red "$1"; }
shows_other_than_red() { screenshot "$1" && ! is_red "$1"; }

shaders=$dir/src/shaders
cp -r "$shaders" "$work/shaders.backup"
check "[folder] the picture is not red before" shows_other_than_red "$work/folder-before.png"
reloads_before=$(all_reloads)
read_failures_before=$(read_failures)
rm -r "$shaders"
check "[folder deleted] a reload is attempted" eventually 60 above "$reloads_before" all_reloads
check "[folder deleted] it fails to read the file" eventually 60 above "$read_failures_before" read_failures
check "[folder deleted] the picture keeps animating" animates "$work"
check "[folder deleted] still running" alive
reloads_before=$(all_reloads)
cp -r "$work/shaders.backup" "$shaders"
check "[folder copied back] reloaded" eventually 60 above "$reloads_before" all_reloads
check "[folder copied back] the reloads settle" reloads_quiet
n=$(reloads)
errors_before=$(all_errors)
# A later save: post1 (the last pass, which writes the shown image) paints pure red.
cat >"$shader.tmp" <<'GLSL'
#version 450
layout(local_size_x = WORKGROUP_SIZE, local_size_y = WORKGROUP_SIZE) in;
layout(set = 0, binding = 0, rgba8) uniform image2D images[NUM_IMAGES];
layout(push_constant) uniform PushConstants {
    float time;
    int input_index;
    int output_index;
} pc;

void EP() {
    ivec2 p = ivec2(gl_GlobalInvocationID.xy);
    vec4 red = vec4(1.0, 0.0, 0.0, 1.0);
    switch (pc.output_index) {
    case 0: if (all(lessThan(p, imageSize(images[0])))) imageStore(images[0], p, red); break;
#if NUM_IMAGES > 1
    case 1: if (all(lessThan(p, imageSize(images[1])))) imageStore(images[1], p, red); break;
#endif
#if NUM_IMAGES > 2
    case 2: if (all(lessThan(p, imageSize(images[2])))) imageStore(images[2], p, red); break;
#endif
    }
}
GLSL
mv "$shader.tmp" "$shader"
n=$((n + 1))
check "[saved after the restore] reloaded" wait_reloads "$n"
check "[saved after the restore] no new error" test "$(all_errors)" -eq "$errors_before"
check "[saved after the restore] the screen shows the new shader" eventually 60 shows_red "$work/red.png"
cp "$original" "$shader"
n=$((n + 1))
check "[original back] reloaded" wait_reloads "$n"
check "[original back] the picture is not red" eventually 60 shows_other_than_red "$work/not-red.png"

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
