#!/usr/bin/env bash
# While the production plays, the sound server receives its music: a stretch of
# the null sink's capture is found in the decoded music file.
. "$(dirname "$0")/lib.sh"
: "${HARNESS_CAPTURE:?run the session with --pulse}"
: "${CORRELATE:?path of the correlate tool}"

# The capture only counts from when the program starts.
skip=$(stat -c %s "$HARNESS_CAPTURE")
start "$PRODUCTION_DIR" LOG_LEVEL=warn
check "comes up" wait_window
sleep 8
xdotool key Escape
finish 60
check "exits with status 0 (got $status)" test "$status" -eq 0

tail -c +"$((skip + 1))" "$HARNESS_CAPTURE" >"$work/played.raw"
sox "$PRODUCTION_DIR/src/music/zolvane-wz-24.mp3" -t raw -r 44100 -e signed -b 16 -c 2 -L "$work/music.raw" trim 0 30
played=$(($(stat -c %s "$work/played.raw") / 4))
check "some seconds were played ($played frames)" test "$played" -gt $((44100 * 4))
# Half-second stretches from what was played: a loaded machine may drop a buffer
# or seek now and then, so one clean stretch found in the music is enough.
found=""
for part in 3 4 5 6 7; do
  at=$((played * part / 10))
  if result=$("$CORRELATE" "$work/played.raw" "$work/music.raw" "$at" 22050 0.9); then
    found="$result"
    break
  fi
  echo "stretch at frame $at: $result"
done
check "the capture holds the music ($found)" test -n "$found"
done_testing
