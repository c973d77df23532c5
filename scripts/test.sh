#!/usr/bin/env bash
# The tests: set up, then build and run the default, asan and tsan suites and a short fuzz pass.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh

jobs=$(nproc)
for preset in default asan tsan; do
  echo "=== ${preset} ==="
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  # tsan needs the address-space layout it was built for on newer kernels.
  if [ "$preset" = tsan ]; then
    setarch "$(uname -m)" -R ctest --preset "$preset" -j "$jobs"
  else
    ctest --preset "$preset" -j "$jobs"
  fi
done

echo "=== fuzz ==="
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$jobs"
# A short pass of every fuzzer (FUZZ_SECONDS each); scripts/fuzz-long.sh runs them long.
mkdir -p build/fuzz/artifacts
fuzzers=$(find build/fuzz/fuzz -type f -executable -name '*_fuzzer' 2>/dev/null | sort || true)
for f in $fuzzers; do
  name=$(basename "$f")
  corpus="build/fuzz/corpus/$name"
  mkdir -p "$corpus"
  seeds="fuzz/$(basename "$(dirname "$f")")/seeds"
  [ -d "$seeds" ] || seeds=
  echo "fuzzing $name for ${FUZZ_SECONDS:-25}s"
  # A crash makes the fuzzer exit non-zero, which fails this script.
  "$f" -max_total_time="${FUZZ_SECONDS:-25}" -print_final_stats=0 -artifact_prefix="build/fuzz/artifacts/$name-" \
    "$corpus" $seeds > "build/fuzz/$name.log" 2>&1 \
    || { tail -n 40 "build/fuzz/$name.log"; exit 1; }
  tail -n 2 "build/fuzz/$name.log"
done
echo "all suites passed"
