#!/usr/bin/env bash
# An implementation built out of tree against the installed package runs the test kit through
# the CMake function, in its own GoogleTest binary, and through the installed runner by instance.
set -euo pipefail
build="$1" source="$2" cmake="$3" generator="$4"
scratch="$(mktemp -d)"
service_pid=
cleanup() {
  if [ -n "$service_pid" ]; then kill -9 "$service_pid" 2>/dev/null || true; wait "$service_pid" 2>/dev/null || true; fi
  rm -rf "$scratch"
}
trap cleanup EXIT
unset LD_LIBRARY_PATH
prefix="$scratch/prefix"
"$cmake" --install "$build" --prefix "$prefix" >/dev/null
out="$scratch/team"
if ! { "$cmake" -S "$source/tests/install/testkit-consumer" -B "$out" -G "$generator" \
         -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF >"$out.log" 2>&1 &&
       "$cmake" --build "$out" >>"$out.log" 2>&1; }; then
  cat "$out.log" >&2
  echo "FAILED: the team's kit binary does not build against the installed package" >&2
  exit 1
fi
export HWBINDER_RUNTIME_DIR="$scratch/rt"
"$out/team_kit_test" > "$scratch/inprocess.log" 2>&1 ||
  { cat "$scratch/inprocess.log" >&2; echo "FAILED: the kit in the team's binary" >&2; exit 1; }
grep -q "TeamTest.DefaultFormatIsRgba" "$scratch/inprocess.log" ||
  { echo "FAILED: the team's own test did not run beside the kit" >&2; exit 1; }
grep -q "CamresKitMethods.EveryMethodAnswersWithAnOkTransportStatus" "$scratch/inprocess.log" ||
  { echo "FAILED: the kit's checks did not run in the team's binary" >&2; exit 1; }
"$out/team_service" team > "$scratch/service.log" 2>&1 &
service_pid=$!
HWBINDER_GETSERVICE_TIMEOUT_MS=20000 "$prefix/bin/camres-testkit" --instance team > "$scratch/runner.log" 2>&1 ||
  { cat "$scratch/runner.log" "$scratch/service.log" >&2; echo "FAILED: the installed runner against the team's service" >&2; exit 1; }
echo "testkit install test passed"
