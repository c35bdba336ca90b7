#!/usr/bin/env bash
# moru-ini from the shell under a temporary device root; Python's configparser
# reads the result as an independent INI reader.
set -euo pipefail
tool=${MORU_BINARY_DIR:?}/tools/moru-ini
[ -x "$tool" ] || { echo "missing $tool"; exit 1; }
root=$(mktemp -d /tmp/e2e-ini-XXXXXX)
trap 'rm -rf "$root"' EXIT
mkdir -p "$root/opt/app/cfg" "$root/mnt/ramdisk0"
export DEVICE_ROOT=$root
cfg=/opt/app/cfg/radazed.cfg
host=$root$cfg
fail() { echo "FAIL: $*"; exit 1; }
expect_rc() { # expect_rc RC CMD...
  local want=$1; shift
  local rc=0
  "$@" >/dev/null 2>&1 || rc=$?
  [ "$rc" = "$want" ] || fail "exit $rc (want $want): $*"
}

# set creates the file under the device root, mode 0600.
"$tool" set $cfg MAIN Name "front door"
"$tool" set $cfg MAIN HttpPort 80
"$tool" set $cfg PTZNODE1 Name node
"$tool" set $cfg PTZ Name dome
"$tool" set $cfg USERS SuperPwd 's3cr=t;#x'
"$tool" set $cfg OLD Gone 1
[ -f "$host" ] || fail "file not under DEVICE_ROOT"
[ "$(stat -c %a "$host")" = 600 ] || fail "mode $(stat -c %a "$host")"

# Without DEVICE_ROOT a device path is this machine's: a missing file is said
# so, with what DEVICE_ROOT must be.
for args in "get $cfg MAIN Name" "set $cfg MAIN Name x" "has $cfg MAIN Name"; do
  rc=0
  err=$(env -u DEVICE_ROOT "$tool" $args 2>&1 >/dev/null) || rc=$?
  [ "$rc" = 1 ] || fail "without DEVICE_ROOT, $args: exit $rc"
  [[ $err == *"DEVICE_ROOT is not set"* && $err == *"DEVICE_ROOT=\$PWD/device-root"* ]] ||
    fail "without DEVICE_ROOT, $args says: $err"
done
[ "$(env -u DEVICE_ROOT "$tool" get "$host" MAIN Name 2>&1)" = "front door" ] || fail "a host path without DEVICE_ROOT"

# get / has, with and without defaults.
[ "$("$tool" get $cfg PTZ Name)" = dome ] || fail "PTZ Name"
[ "$("$tool" get $cfg PTZNODE1 Name)" = node ] || fail "PTZNODE1 Name"
[ "$("$tool" get $cfg MAIN Missing fallback)" = fallback ] || fail "default"
expect_rc 1 "$tool" get $cfg MAIN Missing
expect_rc 0 "$tool" has $cfg MAIN HttpPort
expect_rc 1 "$tool" has $cfg MAIN Missing

# Injection and usage errors change nothing.
before=$(sha256sum "$host")
expect_rc 1 "$tool" set $cfg MAIN Name $'x\n[USERS]\nSuperPwd=evil'
expect_rc 1 "$tool" set $cfg MAIN 'A=B' 1
expect_rc 1 "$tool" set $cfg MAIN '' 1
expect_rc 1 "$tool" bogus
expect_rc 1 "$tool" get $cfg MAIN
expect_rc 0 "$tool" --help
[ "$(sha256sum "$host")" = "$before" ] || fail "refused set changed the file"

# A store that runs out of file size part way leaves the old file as it was.
rc=0
( trap '' XFSZ; exec prlimit --fsize=64 "$tool" set $cfg MAIN Name "$(head -c 4000 /dev/zero | tr '\0' x)" ) \
  >/dev/null 2>&1 || rc=$?
[ "$rc" = 1 ] || fail "write over the size limit gave $rc"
[ "$(sha256sum "$host")" = "$before" ] || fail "failed write changed the file"
ls "$root/opt/app/cfg" | grep -q tmp && fail "temporary file left behind"

# rmkey / rmsection.
"$tool" set $cfg OLD Keep 2
"$tool" rmkey $cfg OLD Gone
expect_rc 1 "$tool" rmkey $cfg OLD Gone
"$tool" rmsection $cfg OLD
expect_rc 1 "$tool" rmsection $cfg OLD

# merge a changes file with CR LF lines.
printf '[MAIN]\r\nHttpPort=8080\r\nTimezone=60\r\n[WIFI]\r\nSsid=home net\r\n' \
  > "$root/mnt/ramdisk0/tmp1-2.cfg"
out=$("$tool" merge $cfg /mnt/ramdisk0/tmp1-2.cfg)
grep -q 'HttpPort=8080' <<<"$out" || fail "merge output: $out"
expect_rc 1 "$tool" merge $cfg /mnt/ramdisk0/none.cfg
ls "$root/opt/app/cfg" | grep -q tmp && fail "temporary file left behind"

# An independent reader agrees with what was written.
/usr/bin/python3 - "$host" <<'PY'
import configparser, sys
cp = configparser.ConfigParser(strict=False, interpolation=None)
cp.optionxform = str
with open(sys.argv[1], encoding="ascii") as f:
    cp.read_file(f)
want = {
    ("MAIN", "Name"): "front door", ("MAIN", "HttpPort"): "8080", ("MAIN", "Timezone"): "60",
    ("PTZNODE1", "Name"): "node", ("PTZ", "Name"): "dome",
    ("USERS", "SuperPwd"): "s3cr=t;#x", ("WIFI", "Ssid"): "home net",
}
for (s, k), v in want.items():
    got = cp.get(s, k)
    assert got == v, f"[{s}] {k}: {got!r} != {v!r}"
assert not cp.has_section("OLD"), "OLD still there"
assert not cp.has_option("USERS", "evil")
print("configparser agrees:", sorted(cp.sections()))
PY
echo "e2e_ini_tool: OK"
