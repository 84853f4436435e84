#!/usr/bin/env bash
# Start-up from the production folder: five shaders compile, frames are drawn and
# animate, every log line has the documented form, and Escape ends it cleanly.
. "$(dirname "$0")/lib.sh"

start "$PRODUCTION_DIR"
check "the production comes up" wait_running
check "five shaders compiled" test "$(grep -c 'Compiled shader code: "src/shaders/' "$log")" -eq 5
check "the picture is not uniform" shows_picture "$work/a.png"
check "the picture animates" animates "$work"
xdotool key Escape
finish 60
check "Escape exits with status 0 (got $status)" test "$status" -eq 0

# Every line is a log record (or its four-space continuation).
record='^\[[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3}Z (ERROR|WARN |INFO |DEBUG|TRACE) [a-z_:]+\] '
bad=$(grep -vE "$record" "$log" | grep -vE '^    ' | head -5)
check "every stderr line is a log record${bad:+: $bad}" test -z "$bad"
for line in \
  '^\[[^]]*TRACE ruv::vulkan\] Created device: 0x[0-9a-f]+$' \
  '^\[[^]]*TRACE ruv::vulkan\] Created surface: 0x[0-9a-f]+$' \
  '^\[[^]]*INFO  ruv::vulkan\] Using swapchain surface format: SurfaceFormatKHR \{ format: [A-Z0-9_]+, color_space: [A-Z_]+ \}$' \
  '^\[[^]]*TRACE ruv::vulkan\] Created command pool: 0x[0-9a-f]+$' \
  '^\[[^]]*TRACE ruv::vulkan\] Created allocator$' \
  '^\[[^]]*TRACE ruv::vulkan\] Created descriptor set layout: 0x[0-9a-f]+$' \
  '^\[[^]]*TRACE ruv::vulkan\] Created image: \[0x[0-9a-f]+\]$' \
  '^\[[^]]*TRACE ruv::vulkan\] Compiled shader code: "src/shaders/sdf_attract.comp"$' \
  '^\[[^]]*TRACE ruv::vulkan\] Created compute pipeline: \[0x[0-9a-f]+\]$' \
  '^\[[^]]*TRACE ruv::vulkan\] Destroyed image memory: \[0x[0-9a-f]+, (Some\([0-9]+\)|None)\]$' \
  '^\[[^]]*TRACE ruv::vulkan\] Destroyed compute pipeline: \[0x[0-9a-f]+\]$' \
  '^\[[^]]*TRACE ruv::vulkan\] Destroyed allocator$' \
  '^\[[^]]*TRACE ruv::vulkan\] Destroyed device: \[0x[0-9a-f]+\]$'; do
  check "a line matches $line" grep -qE "$line" "$log"
done
check "no validation errors" no_validation_errors

# Teardown order: images before the allocator, the allocator before the device.
order=$(grep -nE 'Destroyed (image|allocator|device|command pool|surface)' "$log" | sed -E 's/^([0-9]+):.*Destroyed ([a-z ]+).*/\2/; s/ memory$//' | uniq | tr '\n' ',')
check "teardown order (was: $order)" bash -c '[[ "$0" =~ ^image,.*command\ pool,.*surface,.*allocator,.*device,$ ]]' "$order"
done_testing
