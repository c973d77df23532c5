#!/bin/sh
# The bounded soak: many client processes and threads calling every method of a service
# process, every answer checked, the service's descriptors and memory compared before and
# after. Not part of the test suite.
#   scripts/soak.sh [seconds] [preset...]     e.g. scripts/soak.sh 60 default asan tsan
# SOAK_PROCESSES and SOAK_THREADS set the load (default 4 processes of 6 threads).
set -eu
cd "$(dirname "$0")/.."
usage() { echo "usage: scripts/soak.sh [seconds] [default|asan|tsan...]   (default: 60 default)"; }
case "${1:-}" in -h|--help) usage; exit 0 ;; esac
seconds=${1:-60}
case "$seconds" in
    '' | *[!0-9]* | 0) echo "soak: seconds must be a whole number above 0, not '$seconds'" >&2; usage >&2; exit 2 ;;
esac
[ $# -gt 0 ] && shift
presets=${*:-default}
# Checked before anything is built: only these presets build the soak.
for preset in $presets; do
    case "$preset" in
        default | asan | tsan) ;;
        *) echo "soak: no preset '$preset' with the soak (default, asan, tsan)" >&2; exit 2 ;;
    esac
done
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
