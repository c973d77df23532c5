#!/bin/sh
# Eight idle processes holding the reference service's eight encoder-client slots: a new
# caller is refused at once, and gets a slot once the idlest holder passes the idle bound
# (30 s). Exits 0 when the service holds. Takes about half a minute.
#   scripts/attacks/idle-encoder-clients.sh [preset]     (default: default)
set -eu
cd "$(dirname "$0")/../.."
preset=${1:-default}
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" --target camres_service camres_attack_idle_openers >/dev/null
build="build/$preset"
rt=$(mktemp -d)
export HWBINDER_RUNTIME_DIR="$rt/rt"
instance="idle-$$"
"$build/examples/service/camres_service" "$instance" &
service=$!
trap 'kill -TERM "$service" 2>/dev/null || true; wait "$service" 2>/dev/null || true; rm -rf "$rt"' EXIT
# The attack's lookups wait for the registration.
"$build/tests/examples/camres_attack_idle_openers" "$instance"
