#!/usr/bin/env bash
# Stops a demo coder meets: each ends the program with its message and status
# 101, and none hangs.
. "$(dirname "$0")/lib.sh"

expect_stop() {
  local what=$1 dir=$2 pattern=$3
  start "$dir" LOG_LEVEL=warn
  finish 120
  check "[$what] exits with 101 (got $status)" test "$status" -eq 101
  check "[$what] says: $pattern" grep -qE -- "$pattern" "$log"
}

mkdir -p "$work/elsewhere"
expect_stop "outside the production folder" "$work/elsewhere" 'No path was found\.'

dir=$(copy_production)
printf '\nthis is not glsl\n' >>"$dir/src/shaders/clearline.comp"
expect_stop "a shader that does not compile" "$dir" \
  '^Failed to create shader pass: ShaderCompilation\(".*clearline\.comp.*\)$'

dir=$(copy_production)
rm "$dir/src/music/zolvane-wz-24.mp3"
expect_stop "the music file missing" "$dir" 'No such file or directory'

dir=$(copy_production)
head -c 100000 /dev/urandom >"$dir/src/music/zolvane-wz-24.mp3"
expect_stop "a music file that is not audio" "$dir" 'Format not recognised|not recogni'

done_testing
