#!/usr/bin/env bash
# Installs the build into a scratch prefix; checks what is installed (sonames, rpaths, public
# headers only, each stopping at one C++17 error below C++17); builds consumers against the
# prefix alone through find_package, pkg_check_modules and plain pkg-config (its flags alone, and
# a later standard after them) with each compiler given, and runs them and the installed programs
# without LD_LIBRARY_PATH.
set -euo pipefail
build="$1" source="$2" cmake="$3" generator="$4"
shift 4
compilers=("$@")
here="$source/tests/install"

scratch="$(mktemp -d)"
service_pid=
cleanup() {
  if [ -n "$service_pid" ]; then kill "$service_pid" 2>/dev/null || true; wait "$service_pid" 2>/dev/null || true; fi
  rm -rf "$scratch"
}
trap cleanup EXIT
failures=0
fail() { echo "FAILED: $*" >&2; failures=$((failures + 1)); }

unset LD_LIBRARY_PATH
prefix="$scratch/prefix"
"$cmake" --install "$build" --prefix "$prefix" >/dev/null
lib="$prefix/lib"
iface="vendor.velto.hardware.camera.camResource@1.0.so"

# --- Libraries: versioned sonames, and the link names that -l and dlopen by name use.
soname_of() { readelf -d "$1" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p'; }
for name in libhidlhost.so "$iface"; do
  [ -L "$lib/$name" ] || fail "$name is not a link to the versioned library"
  [ "$(soname_of "$lib/$name")" = "$name.1" ] || fail "$name has soname '$(soname_of "$lib/$name")', not $name.1"
  [ -f "$lib/$name.1" ] || fail "$name.1 is missing"
done
# The lib-prefixed name that the .pc file's -l resolves to, through -L or find_library.
[ "$(readlink -f "$lib/lib$iface")" = "$(readlink -f "$lib/$iface")" ] || fail "lib$iface does not lead to $iface"
# The passthrough loader finds an implementation by its exact file name.
impl="$lib/camres-example/vendor.velto.hardware.camera.camResource@1.0-impl.so"
[ -f "$impl" ] || fail "the example implementation is not at $impl"

# --- No installed program or library looks into the build or source tree for its libraries.
while IFS= read -r elf; do
  runpath="$(readelf -d "$elf" | sed -n 's/.*(R\(UN\)\{0,1\}PATH).*\[\(.*\)\]/\2/p')"
  case "$runpath" in
    *"$build"* | *"$source"*) fail "$elf has rpath $runpath" ;;
  esac
done < <(find "$prefix/bin" "$lib" -type f \( -perm -u+x -o -name '*.so*' \))

# --- Headers: each compiles alone against the prefix, and every runtime-internal (hwhost/)
# header installed is one that a public header includes.
inc="$prefix/include"
for compiler in "${compilers[@]}"; do
  # shellcheck disable=SC2016 # $1 and $2 are the inner shell's
  (cd "$inc" && find . -name '*.h' | sed 's|^\./||' | sort) |
    xargs -P 4 -I{} sh -c 'echo "#include <{}>" | "$1" -std=c++17 -Wall -Wextra -Werror -fsyntax-only -I"$2" -x c++ - ||
                           { echo "FAILED: {} does not compile alone with $1" >&2; exit 1; }' sh "$compiler" "$inc" ||
    failures=$((failures + 1))
done
# Breadth first over the #include <...> lines, from every header outside hwhost/.
mapfile -t queue < <(cd "$inc" && find . -name '*.h' ! -path './hwhost/*' | sed 's|^\./||')
reached=" "
while [ ${#queue[@]} -gt 0 ]; do
  h="${queue[0]}"
  queue=("${queue[@]:1}")
  case "$reached" in *" $h "*) continue ;; esac
  reached+="$h "
  while IFS= read -r included; do
    if [ -f "$inc/$included" ]; then queue+=("$included"); fi
  done < <(sed -n 's/^#include <\(.*\)>.*/\1/p' "$inc/$h")
done
while IFS= read -r h; do
  case "$reached" in *" $h "*) ;; *) fail "$h is installed but no public header includes it" ;; esac
done < <(cd "$inc" && find hwhost -name '*.h' 2>/dev/null)

# --- Consumers, through find_package and through pkg-config, with each compiler.
runs_from_prefix() {  # every library of ours that the program needs resolves inside the prefix
  local exe="$1" name where
  for name in $(readelf -d "$exe" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | grep -E '^(libhidlhost|vendor\.velto)'); do
    where="$(ldd "$exe" | sed -n -e "s|^[[:space:]]*$name => not found.*|not found|p" -e "s|^[[:space:]]*$name => \([^ ]*\) .*|\1|p")"
    case "$where" in
      "$prefix"/*) ;;
      *) fail "$exe loads $name from '${where:-nowhere}'" ;;
    esac
  done
  readelf -d "$exe" | grep -q 'NEEDED.*\[libhidlhost\.so\.1\]' || fail "$exe does not need libhidlhost.so.1"
}
export HWBINDER_RUNTIME_DIR="$scratch/rt"
cxx17_error="headers need C++17 or later"
export PKG_CONFIG_PATH="$lib/pkgconfig"
for compiler in "${compilers[@]}"; do
  tag="$(basename "$compiler")"
  # The CMake package through find_package, and the .pc files through pkg_check_modules.
  for way in consumer pkgconfig-consumer; do
    out="$scratch/cmake-$way-$tag"
    if "$cmake" -S "$here/$way" -B "$out" -G "$generator" -DCMAKE_CXX_COMPILER="$compiler" \
         -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF >"$out.log" 2>&1 &&
       "$cmake" --build "$out" >>"$out.log" 2>&1 &&
       "$cmake" --install "$out" --prefix "$out-installed" >>"$out.log" 2>&1; then
      for exe in "$out/consumer" "$out/runtime_consumer" "$out-installed/bin/consumer" "$out-installed/bin/runtime_consumer"; do
        "$exe" || fail "$exe built by CMake ($way) with $tag"
        runs_from_prefix "$exe"
      done
    else
      cat "$out.log" >&2
      fail "CMake $way with $tag does not build"
    fi
  done

  # The .pc flags alone carry the standard; a later one given after them wins.
  for standard in "" -std=c++20; do
    out="$scratch/pc-$tag$standard"
    mkdir -p "$out"
    # shellcheck disable=SC2046,SC2086
    if "$compiler" $(pkg-config --cflags camResource) $standard -Wall -Wextra -Wpedantic -Werror \
         "$here/consumer/main.cpp" -o "$out/consumer" $(pkg-config --libs camResource) &&
       "$compiler" $(pkg-config --cflags hidlhost) $standard -Wall -Wextra -Wpedantic -Werror \
         "$here/consumer/runtime.cpp" -o "$out/runtime_consumer" $(pkg-config --libs hidlhost); then
      for exe in consumer runtime_consumer; do
        "$out/$exe" || fail "$exe built through pkg-config with $tag $standard"
        runs_from_prefix "$out/$exe"
      done
    else
      fail "pkg-config consumer with $tag ${standard:-and the .pc flags alone} does not build"
    fi
  done
  # shellcheck disable=SC2046
  printf '#include <hidl/HidlSupport.h>\nstatic_assert(__cplusplus >= 202002L, "not C++20");\n' |
    "$compiler" $(pkg-config --cflags camResource) -std=c++20 -fsyntax-only -x c++ - ||
    fail "-std=c++20 after the .pc flags does not give C++20 with $tag"

  # Below C++17, every public header stops at one error that names the standard, before any of
  # its code can add template errors.
  # shellcheck disable=SC2016,SC2046 # $1.. are the inner shell's
  (cd "$inc" && find . -name '*.h' | sed 's|^\./||' | sort) |
    xargs -P 4 -I{} sh -c '
      out="$(echo "#include <{}>" | "$1" $2 -std=c++14 -fsyntax-only -x c++ - 2>&1)" &&
        { echo "FAILED: {} compiles with $1 -std=c++14" >&2; exit 1; }
      [ "$(printf "%s\n" "$out" | grep -c "error: .*$3")" -eq 1 ] &&
        ! printf "%s\n" "$out" | grep -E "^[^ ]+:[0-9]+:[0-9]+: (error|warning|note)" | grep -vq "hwhost/RequiresCxx17\.h:" ||
        { printf "FAILED: {} with $1 -std=c++14 gives not just the C++17 error:\n%s\n" "$out" >&2; exit 1; }
    ' sh "$compiler" "$(pkg-config --cflags camResource)" "$cxx17_error" || failures=$((failures + 1))
done

# --- The installed programs: the reference service serves, the example client and hwcall call it.
export HWBINDER_GETSERVICE_TIMEOUT_MS=20000
cd "$scratch"  # the example client writes its pictures into the working directory
"$prefix/bin/camres-reference-service" installed-demo > "$scratch/service.log" 2>&1 &
service_pid=$!
"$prefix/bin/camres-example-client" installed-demo > "$scratch/client.log" 2>&1 ||
  { cat "$scratch/client.log" "$scratch/service.log" >&2; fail "camres-example-client against camres-reference-service"; }
"$prefix/bin/hwcall" list | grep -qE "[[:space:]]installed-demo[[:space:]]+$service_pid[[:space:]]+live$" ||
  fail "hwcall list does not show the reference service"
for exe in camres-reference-service camres-example-client hwcall; do runs_from_prefix "$prefix/bin/$exe"; done

# --- A staged install (DESTDIR) puts everything under the stage, naming the final prefix.
stage="$scratch/stage"
DESTDIR="$stage" "$cmake" --install "$build" --prefix /opt/camres >/dev/null
for f in lib/pkgconfig/camResource.pc lib/pkgconfig/hidlhost.pc lib/cmake/camResource/camResourceConfig.cmake \
         bin/camres-reference-service "lib/$iface"; do
  [ -e "$stage/opt/camres/$f" ] || fail "staged install lacks $f"
done
grep -qx 'prefix=/opt/camres' "$stage/opt/camres/lib/pkgconfig/camResource.pc" || fail "staged camResource.pc names another prefix"

if [ "$failures" -ne 0 ]; then
  echo "install test: $failures failures" >&2
  exit 1
fi
echo "install test passed"
