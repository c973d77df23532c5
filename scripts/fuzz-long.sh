#!/usr/bin/env bash
# Runs every fuzzer long, all at the same time: scripts/fuzz-long.sh [seconds] [workers]
# Each fuzzer runs for `seconds` (default 3600) with `workers` processes of its own (default 1),
# growing its corpus under build/fuzz/corpus; a finding lands in build/fuzz/artifacts and
# makes the script fail. The last line of each log gives the executions done.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-3600}
workers=${2:-1}

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "${BUILD_JOBS:-4}"
mkdir -p build/fuzz/artifacts
pids=()
names=()
for f in $(find build/fuzz/fuzz -type f -executable -name '*_fuzzer' | sort); do
  name=$(basename "$f")
  corpus="build/fuzz/corpus/$name"
  mkdir -p "$corpus"
  seeds="fuzz/$(basename "$(dirname "$f")")/seeds"
  [ -d "$seeds" ] || seeds=
  "$f" -fork="$workers" -max_total_time="$seconds" -artifact_prefix="build/fuzz/artifacts/$name-" \
    "$corpus" $seeds > "build/fuzz/$name.long.log" 2>&1 &
  pids+=($!)
  names+=("$name")
done
status=0
for i in "${!pids[@]}"; do
  if wait "${pids[$i]}"; then result=ok; else result=FAILED; status=1; fi
  # Fork mode's progress lines start with the total number of executions: "#<runs>: cov: ...".
  echo "${names[$i]}: $result, $(grep -E '^#[0-9]+: ' "build/fuzz/${names[$i]}.long.log" | tail -n 1)"
done
exit $status
