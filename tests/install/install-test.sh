#!/usr/bin/env bash
# Installs the build into a scratch prefix and builds and runs a program against it alone.
set -euo pipefail
build="$1" source="$2" compiler="$3"
prefix="$(mktemp -d)"
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
libdir="$prefix/lib"
[ -d "$libdir" ] || libdir="$(dirname "$(find "$prefix" -name libhidlhost.so | head -n 1)")"
"$compiler" -std=c++17 -Wall -Wextra -Werror -I"$prefix/include" "$source" -o "$prefix/installed_program" \
  -L"$libdir" "-l:vendor.velto.hardware.camera.camResource@1.0.so" -lhidlhost -Wl,-rpath,"$libdir" -pthread
"$prefix/installed_program"
[ -x "$prefix/bin/hwcall" ] && [ -x "$prefix/bin/camres_service" ] && [ -x "$prefix/bin/camres_client" ]
echo "install test passed"
