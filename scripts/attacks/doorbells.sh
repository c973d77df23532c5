#!/usr/bin/env bash
# Low-latency doorbells with nothing published: 16 connections (ATTACK_CONNECTIONS) ring a
# service every 500 us for ATTACK_SECONDS (5). Exits 0 when the service spent at most three
# times the attacker's CPU time on them (a doorbell costs the service no more than its sender).
# Needs the default build (scripts/test.sh, or cmake --preset default && cmake --build ...).
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${BUILD_DIR:-build/default}
peer="$build/tests/transport/transport_peer"
[ -x "$peer" ] || { echo "doorbells: $peer not built" >&2; exit 2; }
seconds=${ATTACK_SECONDS:-5}
connections=${ATTACK_CONNECTIONS:-16}

dir=$(mktemp -d /tmp/hwattack-XXXXXX)
export HWBINDER_LOW_LATENCY=1 HWBINDER_RUNTIME_DIR="$dir"
pids=()
cleanup() {
  for p in "${pids[@]}"; do
    kill -9 "$p" 2>/dev/null || true
    wait "$p" 2>/dev/null || true
  done
  rm -rf "$dir"
}
trap cleanup EXIT

# Both processes end when their standard input closes: keep it open with a FIFO each.
mkfifo "$dir/server.in" "$dir/attacker.in" "$dir/server.out" "$dir/attacker.out"
"$peer" "$dir" <"$dir/server.in" >"$dir/server.out" &
pids+=($!)
server=$!
exec 3>"$dir/server.in" 4<"$dir/server.out"
read -r path incarnation object <&4 || { echo "doorbells: the service did not start" >&2; exit 2; }

"$peer" --client "$dir" "$path" "$incarnation" "$object" doorbells "$connections" \
  <"$dir/attacker.in" >"$dir/attacker.out" &
pids+=($!)
attacker=$!
exec 5>"$dir/attacker.in" 6<"$dir/attacker.out"
read -r started <&6 || true
[ "${started:-}" = ok ] || { echo "doorbells: the attacker could not set up its rings" >&2; exit 2; }

# User and system time of a process, in clock ticks (fields 14 and 15 of its stat line).
ticks() { awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "/proc/$1/stat"; }
s0=$(ticks "$server"); a0=$(ticks "$attacker")
sleep "$seconds"
s1=$(ticks "$server"); a1=$(ticks "$attacker")
kill -0 "$attacker" 2>/dev/null || { echo "doorbells: the attacker stopped early" >&2; exit 2; }

service=$((s1 - s0)); spent=$((a1 - a0))
hz=$(getconf CLK_TCK)
echo "doorbells: ${connections} connections for ${seconds}s: service $((service * 1000 / hz)) ms of CPU," \
  "attacker $((spent * 1000 / hz)) ms"
if [ "$service" -le $((3 * spent)) ]; then
  echo "doorbells: held (at most 3 times the attacker's CPU)"
  exit 0
fi
echo "doorbells: FAILED: the service spent more than 3 times the attacker's CPU" >&2
exit 1
