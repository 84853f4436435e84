#!/usr/bin/env bash
# Escape, "q" and a close request end the program with status 0 after an
# orderly teardown; Shift+Q and a lone key release do not end it.
. "$(dirname "$0")/lib.sh"

for how in Escape q close; do
  start "$PRODUCTION_DIR" LOG_LEVEL=info
  check "[$how] comes up" wait_window
  sleep 3
  case $how in
    close) wmctrl -c ruv ;;
    *) xdotool key "$how" ;;
  esac
  finish 60
  check "[$how] exits with status 0 (got $status)" test "$status" -eq 0
  check "[$how] no validation errors" no_validation_errors
done

start "$PRODUCTION_DIR" LOG_LEVEL=info
check "comes up" wait_window
sleep 3
xdotool key shift+q
xdotool keyup q
sleep 1.5
check "Shift+Q and a key release leave it running" alive
xdotool key Escape
finish 60
check "then Escape ends it (status $status)" test "$status" -eq 0
done_testing
