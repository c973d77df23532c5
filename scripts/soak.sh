#!/bin/sh
# The bounded soak: many client processes and threads calling every method of a service
# process, every answer checked, the service's descriptors and memory compared before and
# after. Not part of the test suite.
#   scripts/soak.sh [seconds] [preset...]     e.g. scripts/soak.sh 60 default asan tsan
# SOAK_PROCESSES and SOAK_THREADS set the load (default 4 processes of 6 threads).
set -eu
cd "$(dirname "$0")/.."
seconds=${1:-60}
[ $# -gt 0 ] && shift
presets=${*:-default}
status=0
for preset in $presets; do
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset" --target camres_soak >/dev/null
    echo "== $preset"
    run=""
    # The thread sanitizer needs a fixed address-space layout.
    [ "$preset" = tsan ] && run="setarch $(uname -m) -R"
    $run "build/$preset/tests/soak/camres_soak" "$seconds" "${SOAK_PROCESSES:-4}" "${SOAK_THREADS:-6}" || status=1
done
exit $status
