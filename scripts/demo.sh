#!/usr/bin/env bash
# The main job: set up, build, and run the cross-process demo (a service and a client).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default
if [ -x examples/demo.sh ]; then
  exec examples/demo.sh build/default
fi
exec build/default/examples/basic/camres_basic_example
