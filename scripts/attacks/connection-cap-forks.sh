#!/bin/bash
# Attack: five processes of one user hold greeted, idle connections to a service until it is
# at its connection cap (the default 256), and stay. The service holds if a new client that
# arrives then is still served. Exits 0 when it is, 1 when it is refused. Not part of the
# test suite.
#   scripts/attacks/connection-cap-forks.sh [preset]     (default: default)
set -eu
cd "$(dirname "$0")/../.."
preset=${1:-default}
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" --target transport_peer >/dev/null
peer=build/$preset/tests/transport/transport_peer
[ -x "$peer" ] || { echo "attack: no $peer" >&2; exit 2; }

dir=$(mktemp -d /tmp/hwattack-XXXXXX)
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null || true; done
    exec 3>&-
    wait 2>/dev/null || true
    rm -rf "$dir"
}
trap cleanup EXIT

# Each process reads its stdin until it closes, and ends then: a pipe this script holds open,
# so they all end with it whatever happens.
mkfifo "$dir/stdin"
exec 3<>"$dir/stdin"
run() {  # run <output file> <args...>
    local out=$1
    shift
    "$peer" "$@" < "$dir/stdin" > "$out" 2> "$out.err" &
    pids+=($!)
}
first_line() {  # first_line <file>: waits for the process's first line, at most 20 s
    for _ in $(seq 200); do
        if [ -s "$1" ]; then head -n1 "$1"; return; fi
        sleep 0.1
    done
    echo "(none)"
}

unset HWBINDER_MAX_CONNECTIONS  # the default cap
run "$dir/service.out" "$dir"
read -r path incarnation object < <(first_line "$dir/service.out")
[ -n "${object:-}" ] || { echo "attack: the service did not come up" >&2; exit 2; }

held=0
for i in 1 2 3 4 5; do
    # A peer's own share is 64 connections; five of them want 300.
    run "$dir/holder$i.out" --client "$dir" "$path" "$incarnation" "$object" greet 60
    n=$(first_line "$dir/holder$i.out")
    echo "holder $i: $n greeted connections"
    held=$((held + ${n//[!0-9]/0}))
done
echo "holders greeted $held connections in all"

run "$dir/client.out" --client "$dir" "$path" "$incarnation" "$object" call 10
answer=$(first_line "$dir/client.out")
echo "new client: $answer"
if [ "$answer" = ok ]; then
    echo "held: a new client is served while the holders live"
    exit 0
fi
echo "FAILED: a new client was refused while the holders live; the service said:"
tail -n 5 "$dir/service.out.err"
exit 1
