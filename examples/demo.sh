#!/usr/bin/env bash
# The cross-process demo: the reference service in the background, in a private runtime
# directory; the demo client converts and encodes a generated picture through it; the
# service is stopped with SIGTERM and waited for.
set -euo pipefail
build="${1:-build/default}"
out="${DEMO_OUT:-$build/demo}"
service="$build/examples/service/camres_service"
client="$build/examples/client/camres_client"
hwcall="$build/tools/hwcall"
merge="$build/tools/hwtrace-merge"
for exe in "$service" "$client" "$hwcall" "$merge"; do
  [ -x "$exe" ] || { echo "demo: $exe is not built" >&2; exit 1; }
done
mkdir -p "$out"
out="$(cd "$out" && pwd)"
rm -f "$out"/picture.jpg "$out"/source.ppm "$out"/trace.json* "$out"/run-trace.json*

rt="$(mktemp -d)"
export HWBINDER_RUNTIME_DIR="$rt/rt"
# Every proxy and stub call opens a section under the HAL tag; each process writes its own
# file, named after this one with ".<pid>.json" appended, and they are merged at the end.
export HWBINDER_TRACE_TAGS=0x800
export HWBINDER_TRACE_FILE="$out/run-trace.json"
instance="demo-$$"
# The host manifest says which transport serves each instance, as a device's does: the demo's
# instance is a service process; "inproc" is the example implementation loaded into each client
# that asks for it (from the search path), which no service serves.
export HWBINDER_PASSTHROUGH_PATH="$(cd "$build/examples/impl" && pwd)"
export HWBINDER_MANIFEST="$rt/manifest"
descriptor="vendor.velto.hardware.camera.camResource@1.0::IHwCameraResourceService"
cat >"$HWBINDER_MANIFEST" <<EOF
# <package>@<version>::<interface>/<instance>  hwbinder|passthrough
$descriptor/$instance hwbinder
$descriptor/inproc passthrough
EOF
pid=
service_status=0
stop_service() {
  if [ -n "$pid" ]; then
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || service_status=$?
    pid=
  fi
}
cleanup() { stop_service; rm -rf "$rt"; }
trap cleanup EXIT

"$service" "$instance" &
pid=$!
# The client's lookup waits for the registration, so no sleep is needed here.
"$client" "$instance" "$out"
echo
echo "--- registered instances:"
"$hwcall" list
echo "--- one call by hand: hwcall $instance getCopybitOutUsage 17"
"$hwcall" "$instance" getCopybitOutUsage 17
echo "--- the manifest ($HWBINDER_MANIFEST):"
cat "$HWBINDER_MANIFEST"
echo "--- hwcall calls services only, never a passthrough copy in itself: hwcall inproc ping"
if "$hwcall" inproc ping; then
  echo "demo: hwcall answered for a passthrough instance" >&2
  exit 1
fi

echo "--- stopping the service (pid $pid) with SIGTERM"
stop_service
# A clean stop is part of the demo: the service exits 0 with nothing left registered.
if [ "$service_status" -ne 0 ]; then
  echo "demo: the service exited with status $service_status after SIGTERM" >&2
  exit 1
fi
echo
echo "jpeg:  $out/picture.jpg"
# The tools of this script write no sections of their own to the merged trace.
HWBINDER_TRACE_TAGS=0 "$merge" --run "$HWBINDER_TRACE_FILE" "$out/trace.json"
echo "trace: $out/trace.json (merged from the per-process files:"
for f in "$HWBINDER_TRACE_FILE".*.json; do
  [ -e "$f" ] && echo "       $f, $(wc -c <"$f") bytes"
done
echo "       open it in a viewer of the trace event format, such as Perfetto's UI)"
