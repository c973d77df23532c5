#!/usr/bin/env bash
# The main job: set up, build, and run the cross-process demo (a service and a client).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default
exec examples/demo.sh build/default
