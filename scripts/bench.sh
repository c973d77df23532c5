#!/usr/bin/env bash
# Builds the default preset's benchmark and prints the whole table from one run.
# Arguments go to the benchmark (e.g. --benchmark_repetitions=15, --benchmark_filter=Call).
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset default >/dev/null
cmake --build --preset default --target camres_bench -j"$(nproc)" >/dev/null
exec build/default/bench/camres_bench "$@"
