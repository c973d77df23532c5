#!/usr/bin/env bash
# Installs the Debian packages the build needs, where they are missing.
set -euo pipefail

packages=(cmake ninja-build g++ clang libclang-rt-14-dev libgtest-dev libgmock-dev libbenchmark-dev
          pkg-config libyuv-dev libturbojpeg0-dev python3 valgrind)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

as_root="apt-get update && apt-get install -y ${missing[*]}"
echo "setup: missing Debian packages: ${missing[*]}"
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo >/dev/null 2>&1; then
    echo "setup: not root and no sudo here; run this as root, then run this script again:" >&2
    echo "  $as_root" >&2
    exit 1
  fi
  sudo_cmd=(sudo)
fi
# apt-get's progress goes to /dev/null; its errors and warnings still show.
run() {
  "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -qq -o Dpkg::Use-Pty=0 "$@" >/dev/null || {
    echo "setup: 'apt-get $*' failed; as root, run:" >&2
    echo "  $as_root" >&2
    exit 1
  }
}
echo "setup: installing them with apt-get"
run update
run install -y "${missing[@]}"
