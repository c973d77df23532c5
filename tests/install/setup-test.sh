#!/usr/bin/env bash
# scripts/setup.sh run as a user that is not root, with no sudo, while a package is missing:
# it must name the package and the exact command to run as root, and fail, without running
# apt-get. dpkg-query and apt-get are stand-ins on a PATH that holds nothing else of use.
set -euo pipefail
source="$1"

scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
chmod 755 "$scratch"
mkdir -m 1777 "$scratch/calls"
failures=0
fail() { echo "FAILED: $*" >&2; failures=$((failures + 1)); }

bin="$scratch/bin"
mkdir "$bin"
# Every package counts as installed but the named ones.
cat > "$bin/dpkg-query" <<'STUB'
#!/bin/bash
for name in $FAKE_MISSING; do [ "$name" = "${!#}" ] && exit 1; done
printf 'install ok installed'
STUB
# Chatter on standard output, an error on standard error, and a failed install.
cat > "$scratch/apt-get" <<STUB
#!/bin/bash
echo "apt-get \$*" >> "$scratch/calls/apt-get"
echo "Reading package lists... chatter"
case " \$* " in *" install "*) ;; *) exit 0 ;; esac
echo "E: Unable to locate package python3" >&2
exit 100
STUB
printf '#!/bin/bash\nexec "$@"\n' > "$scratch/sudo"
chmod 755 "$bin/dpkg-query" "$scratch/apt-get" "$scratch/sudo"
for tool in grep id cat env; do ln -s "$(command -v "$tool")" "$bin/$tool"; done
cp "$source/scripts/setup.sh" "$scratch/setup.sh"
chmod 755 "$scratch/setup.sh"
bash="$(command -v bash)"

# As root, this drops to nobody for the run; as anyone else, it runs as them.
as_user=()
if [ "$(id -u)" -eq 0 ]; then as_user=(setpriv --reuid=65534 --regid=65534 --clear-groups); fi

rc=0
"${as_user[@]}" env -i PATH="$bin" FAKE_MISSING="libyuv-dev python3" \
  "$bash" "$scratch/setup.sh" > "$scratch/out" 2>&1 || rc=$?
out="$(cat "$scratch/out")"
echo "$out"

[ "$rc" -ne 0 ] || fail "setup.sh exited 0 with packages missing and no way to install them"
[ "$rc" -ne 127 ] || fail "setup.sh ended on a command not found"
grep -q 'libyuv-dev python3' <<<"$out" || fail "the missing packages are not named"
grep -qF 'apt-get update && apt-get install -y libyuv-dev python3' <<<"$out" ||
  fail "the command to run as root is not given"
grep -qi 'root' <<<"$out" || fail "the output does not say the command is for root"
grep -q 'command not found' <<<"$out" && fail "a command was not found"
[ ! -e "$scratch/calls/apt-get" ] || fail "apt-get ran: $(cat "$scratch/calls/apt-get")"

# Nothing missing: nothing to do, success, still without apt-get.
rc=0
"${as_user[@]}" env -i PATH="$bin" FAKE_MISSING="" "$bash" "$scratch/setup.sh" > "$scratch/out" 2>&1 || rc=$?
[ "$rc" -eq 0 ] || fail "setup.sh with nothing missing exited $rc: $(cat "$scratch/out")"
[ ! -e "$scratch/calls/apt-get" ] || fail "apt-get ran with nothing missing"

# With sudo, apt-get runs through it; only its errors show, and its failure says what to run.
ln -s "$scratch/apt-get" "$bin/apt-get"
ln -s "$scratch/sudo" "$bin/sudo"
rc=0
"${as_user[@]}" env -i PATH="$bin" FAKE_MISSING="python3" "$bash" "$scratch/setup.sh" > "$scratch/out" 2>&1 || rc=$?
out="$(cat "$scratch/out")"
echo "$out"
[ "$rc" -ne 0 ] || fail "setup.sh exited 0 after apt-get failed"
grep -q 'E: Unable to locate package python3' <<<"$out" || fail "apt-get's error is not shown"
grep -q 'chatter' <<<"$out" && fail "apt-get's progress output is shown"
grep -qF 'apt-get update && apt-get install -y python3' <<<"$out" || fail "no command to run as root after the failure"
grep -q '^apt-get .*install -y python3$' "$scratch/calls/apt-get" || fail "apt-get install was not run: $(cat "$scratch/calls/apt-get")"

if [ "$failures" -ne 0 ]; then
  echo "setup test: $failures failures" >&2
  exit 1
fi
echo "setup test passed"
