#!/usr/bin/env bash
# The cross-process demo: the example service in the background, in a private runtime
# directory, and the example client calling it; the service is stopped by its pid.
set -euo pipefail
build="${1:-build/default}"
service="$build/examples/service/camres_service"
client="$build/examples/client/camres_client"
hwcall="$build/tools/hwcall"
for exe in "$service" "$client" "$hwcall"; do
  [ -x "$exe" ] || { echo "demo: $exe is not built" >&2; exit 1; }
done

rt="$(mktemp -d)"
export HWBINDER_RUNTIME_DIR="$rt/rt"
instance="demo-$$"
pid=
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$rt"
}
trap cleanup EXIT

"$service" "$instance" &
pid=$!
# The client's lookup waits for the registration, so no sleep is needed here.
"$client" "$instance"
echo "--- registered instances:"
"$hwcall" list
echo "--- one call by hand:"
"$hwcall" "$instance" getCopybitOutUsage 17
