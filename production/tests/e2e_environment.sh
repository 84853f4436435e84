#!/usr/bin/env bash
# LOG_LEVEL and LOG_STYLE as a user sets them, on the running program.
. "$(dirname "$0")/lib.sh"

# run_briefly [env...]: plays for a moment, then Escape; the log is in $log.
run_briefly() {
  start "$PRODUCTION_DIR" "$@"
  wait_window && sleep 3
  xdotool key Escape
  finish 60
}

has() { grep -qE -- "$1" "$log"; }
lacks() { ! grep -qE -- "$1" "$log"; }

run_briefly
check "[unset] trace lines" has 'TRACE ruv::vulkan\] Created device: '
check "[unset] exits 0" test "$status" -eq 0

run_briefly LOG_LEVEL=info
check "[info] the swapchain format line" has 'INFO  ruv::vulkan\] Using swapchain surface format: '
check "[info] no trace lines" lacks 'TRACE '
check "[info] no debug lines" lacks 'DEBUG '

run_briefly LOG_LEVEL=ERROR
check "[ERROR] no info lines" lacks 'INFO  '

run_briefly LOG_LEVEL=
check "[empty] no log lines at all" lacks '^\['

run_briefly LOG_LEVEL=ruv=info
check "[ruv=info] framework info lines" has 'INFO  ruv::vulkan\] Using swapchain'
check "[ruv=info] no trace lines" lacks 'TRACE '

run_briefly LOG_LEVEL=a/b/c
check "[a/b/c] the warning" has "^warning: invalid logging spec 'a/b/c' \(too many '/'s\), ignoring it$"
check "[a/b/c] nothing logged" lacks '^\['

run_briefly 'LOG_LEVEL=trace/Created (device|surface)'
check "[filter] matching lines kept" has 'Created device: '
check "[filter] other lines dropped" lacks 'Created command pool'

run_briefly LOG_STYLE=never LOG_LEVEL=info
check "[never] no escape bytes" bash -c '! grep -q $'"'"'\x1b'"'"' "$0"' "$log"

run_briefly LOG_STYLE=always LOG_LEVEL=info
check "[always] escape bytes while redirected" bash -c 'grep -q $'"'"'\x1b\['"'"' "$0"' "$log"

done_testing
