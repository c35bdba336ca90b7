#!/usr/bin/env bash
# The device start script under a temporary device root, with fake programs
# (scripts named pusher, rivo.exe, discovery that record their arguments and
# working directory and run until told to exit): starts, restarts after kill -9
# and after an exit status, the live killall and reboot stand-ins, update
# images good and bad, and a clean stop. Run with the PC's sh and, when
# busybox is installed, again with busybox's sh and tools as on the device.
set -euo pipefail
src=${MORU_SOURCE_DIR:?}; bin=${MORU_BINARY_DIR:?}
py=/usr/bin/python3
base=$(mktemp -d /tmp/e2e-start-XXXXXX)
spid=
decoy=
cleanup() {
  [ -n "$spid" ] && kill -KILL "$spid" 2>/dev/null
  [ -n "$decoy" ] && kill -KILL "$decoy" 2>/dev/null
  if [ -n "${root:-}" ]; then
    for p in $(tree_procs); do kill -KILL "$p" 2>/dev/null; done
  fi
  rm -rf "$base"
}
trap cleanup EXIT
set -m # the script runs as its own job, so SIGINT reaches it as a Ctrl-C would

fail() {
  echo "FAIL[$pass]: $*"
  [ -f "$root/opt/app/log/start.log" ] && tail -n 30 "$root/opt/app/log/start.log"
  exit 1
}
# wait_for DESC CMD...: polls CMD for at most 60 s (a generous bound for a busy machine).
wait_for() {
  local desc=$1; shift
  for _ in $(seq 600); do
    "$@" && return 0
    sleep 0.1
  done
  fail "timed out: $desc"
}
runs() { [ -f "$root/fake/$1.runs" ] && wc -l < "$root/fake/$1.runs" || echo 0; }
runs_at_least() { [ "$(runs "$1")" -ge "$2" ]; }
last_run() { tail -n 1 "$root/fake/$1.runs"; }
last_pid() { last_run "$1" | cut -d'|' -f1; }
in_log() { grep -qF -- "$1" "$root/opt/app/log/start.log"; }
ini() { "$root/opt/app/bin/moru-ini" "$@"; }
cfg=/opt/app/cfg/radazed.cfg

# Processes that run a program of the tree (zombies aside); builtins only, as
# this scans every process.
tree_procs() {
  local d st args
  for d in /proc/[0-9]*; do
    [ "${d#/proc/}" = $$ ] && continue
    read -r st < "$d/stat" 2>/dev/null || continue
    st=${st##*) }
    [ "${st%% *}" = Z ] && continue
    mapfile -d '' -t args < "$d/cmdline" 2>/dev/null || continue
    if [[ " ${args[*]} " == *" $root/"* ]]; then echo "${d#/proc/}"; fi
  done
}
no_tree_procs() { [ -z "$(tree_procs)" ]; }

# A fake program: records "pid|cwd|args" and runs until fake/NAME.exit holds
# an exit status; pusher also leaves a child behind, as it does with Ferryd.
fake() { # fake PATH [TAG]
  cat > "$1" <<EOF
#!/bin/sh
n=\${0##*/}
d=\$DEVICE_ROOT/fake
mkdir -p "\$d"
printf '%s|%s|%s\n' "\$\$" "\$(pwd)" "\$*${2:+ $2}" >> "\$d/\$n.runs"
# A stubborn one does not end on SIGTERM.
[ -f "\$d/\$n.stubborn" ] && trap '' TERM
[ "\$n" = pusher ] && "\$DEVICE_ROOT/opt/app/bin/ferryd" -d &
while :; do
  if [ -f "\$d/\$n.exit" ]; then rc=\$(cat "\$d/\$n.exit"); rm -f "\$d/\$n.exit"; exit "\$rc"; fi
  sleep 0.1
done
EOF
  chmod +x "$1"
}

# mkimg KIND FILE: update images, good and bad, built with Python's tarfile.
mkimg() {
  "$py" - "$1" "$2" <<'EOF'
import io, sys, tarfile
kind, out = sys.argv[1], sys.argv[2]
def add(t, name, data=b"x", typ=tarfile.REGTYPE, link="", mode=0o755):
    ti = tarfile.TarInfo(name); ti.type = typ; ti.linkname = link; ti.mode = mode
    if typ == tarfile.REGTYPE:
        ti.size = len(data); t.addfile(ti, io.BytesIO(data))
    else:
        t.addfile(ti)
if kind == "junk":
    open(out, "wb").write(b"this is not an archive\n" * 40); sys.exit()
with tarfile.open(out, "w:gz" if kind != "plain" else "w") as t:
    add(t, "opt/app/bin/marker-" + kind)
    if kind in ("good", "plain"):
        add(t, "opt/app/bin/newtool", b"#!/bin/sh\necho new\n")
        add(t, "opt/app/lib/libnew.so.1", b"lib")
        add(t, "opt/app/lib/libnew.so", typ=tarfile.SYMTYPE, link="libnew.so.1")
    elif kind == "dotdot":
        add(t, "../../../evil-dotdot")
    elif kind == "inner-dotdot":
        add(t, "opt/app/../../../evil-inner")
    elif kind == "absolute":
        add(t, "/tmp/evil-absolute-" + out.replace("/", "_"))
    elif kind == "outside":
        add(t, "etc/evil-outside")
    elif kind == "link-abs":
        add(t, "opt/app/bin/evil-link", typ=tarfile.SYMTYPE, link="/etc")
    elif kind == "link-up":
        add(t, "opt/app/lnk", typ=tarfile.SYMTYPE, link="../../..")
        add(t, "opt/app/lnk/evil-through")
    elif kind == "hardlink":
        add(t, "opt/app/bin/evil-hard", typ=tarfile.LNKTYPE, link="../../../evil-hard")
    elif kind == "fifo":
        add(t, "opt/app/bin/evil-fifo", typ=tarfile.FIFOTYPE)
EOF
}
# The good image also carries a new discovery that tags its runs "v2".
mkgood() {
  local stage=$base/goodimg
  rm -rf "$stage"; mkdir -p "$stage/opt/app/bin" "$stage/opt/app/lib"
  printf '#!/bin/sh\necho new\n' > "$stage/opt/app/bin/newtool"; chmod +x "$stage/opt/app/bin/newtool"
  echo lib > "$stage/opt/app/lib/libnew.so.1"; ln -s libnew.so.1 "$stage/opt/app/lib/libnew.so"
  fake "$stage/opt/app/bin/discovery" v2
  tar -czf "$1" -C "$stage" opt
}

start_script() { # start_script SHELL...
  DEVICE_ROOT=$root "$@" "$root/opt/app/bin/start.sh" > "$root/out" 2>&1 &
  spid=$!
}
script_gone() { ! kill -0 "$spid" 2>/dev/null; }

suite() { # suite NAME STOPSIGNAL SHELL...
  pass=$1; local stopsig=$2; shift 2
  root=$base/$pass/root
  mkdir -p "$root"
  bash "$src/tests/kit/make-live-root.sh" "$root" "$bin" > /dev/null
  for n in pusher rivo.exe discovery ferryd; do fake "$root/opt/app/bin/$n"; done
  export DEVICE_ROOT=$root
  ini set $cfg MAIN Name "kept across updates"

  # Start: all three, with their arguments, in /opt/app/bin, by their names.
  start_script "$@"
  for n in pusher rivo.exe discovery; do wait_for "$n started" runs_at_least $n 1; done
  [ "$(last_run rivo.exe | cut -d'|' -f2-)" = "$root/opt/app/bin|-c radazed.cfg -daemond" ] ||
    fail "rivo.exe run: $(last_run rivo.exe)"
  for n in pusher discovery; do
    [ "$(last_run $n | cut -d'|' -f2-)" = "$root/opt/app/bin|" ] || fail "$n run: $(last_run $n)"
  done
  [ "$(cat /proc/"$(last_pid rivo.exe)"/comm)" = rivo.exe ] || fail "rivo.exe runs under another name"
  [ "$(cat "$root/var/run/start.pid")" = "$spid" ] || fail "pid file"
  ! DEVICE_ROOT=$root "$@" "$root/opt/app/bin/start.sh" > /dev/null 2>&1 || fail "second instance started"

  # kill -9: started again.
  kill -KILL "$(last_pid rivo.exe)"
  wait_for "rivo.exe restarted" runs_at_least rivo.exe 2
  wait_for "kill logged" in_log "rivo.exe ended (status 137)"

  # pusher ending with 12 (its SIGINT status): started again.
  echo 12 > "$root/fake/pusher.exit"
  wait_for "pusher restarted" runs_at_least pusher 2
  in_log "pusher ended (status 12)" || fail "pusher status not logged"

  # killall stand-in: this tree's rivo.exe only, not one elsewhere on the PC.
  mkdir -p "$base/$pass/decoy"
  cp "$root/opt/app/bin/rivo.exe" "$base/$pass/decoy/rivo.exe"
  DEVICE_ROOT=$base/$pass/decoy "$base/$pass/decoy/rivo.exe" &
  decoy=$!
  wait_for "decoy runs" test -s "$base/$pass/decoy/fake/rivo.exe.runs"
  local before; before=$(last_pid rivo.exe)
  "$root/bin/killall" -9 rivo.exe || fail "killall found nothing"
  wait_for "rivo.exe restarted after killall" runs_at_least rivo.exe 3
  kill -0 "$decoy" || fail "killall ended a process outside the tree"
  kill -0 "$before" 2>/dev/null && fail "killall left the tree's rivo.exe"
  ! "$root/bin/killall" -9 no-such-program 2>/dev/null || fail "killall of nothing succeeded"
  grep -qx 'killall -9 rivo.exe' "$root/tool.log" || fail "killall not recorded"
  kill -KILL "$decoy"; wait "$decoy" 2>/dev/null || true; decoy=

  # reboot with an image that holds a "../" entry: refused, key cleared, all
  # programs started again.
  mkimg dotdot "$root/ftproot/bad.tar.gz"
  ini set $cfg UPDATE UpdateFile /ftproot/bad.tar.gz
  local p0 r0 d0
  p0=$(runs pusher); r0=$(runs rivo.exe); d0=$(runs discovery)
  "$root/sbin/reboot" || fail "reboot stand-in"
  wait_for "refusal logged" in_log "update: /ftproot/bad.tar.gz refused"
  for n in pusher rivo.exe discovery; do
    local was; case $n in pusher) was=$p0;; rivo.exe) was=$r0;; *) was=$d0;; esac
    wait_for "$n started after reboot" runs_at_least $n $((was + 1))
  done
  [ -z "$(ini get $cfg UPDATE UpdateFile "")" ] || fail "key not cleared after a bad image"
  [ -z "$(find "$base/$pass" -name 'evil*')" ] || fail "bad image wrote outside"

  # reboot with a good image (MD5 beside it): installed, key cleared, the
  # configuration and the log kept, the new discovery runs.
  mkgood "$root/ftproot/firmware.tar.gz"
  md5sum < "$root/ftproot/firmware.tar.gz" | cut -d' ' -f1 > "$root/ftproot/firmware.tar.gz.md5"
  ini set $cfg UPDATE UpdateFile /ftproot/firmware.tar.gz
  d0=$(runs discovery)
  "$root/sbin/reboot"
  wait_for "update logged" in_log "update: /ftproot/firmware.tar.gz installed"
  wait_for "new discovery started" runs_at_least discovery $((d0 + 1))
  wait_for "new discovery runs" eval '[[ $(last_run discovery) == *"| v2" ]]'
  [ -x "$root/opt/app/bin/newtool" ] && [ -L "$root/opt/app/lib/libnew.so" ] || fail "image not installed"
  [ -z "$(ini get $cfg UPDATE UpdateFile "")" ] || fail "key not cleared after the update"
  [ "$(ini get $cfg MAIN Name "")" = "kept across updates" ] || fail "configuration lost"
  [ "$(stat -c %a "$root/opt/app/cfg/radazed.cfg")" = 600 ] || fail "configuration mode changed"
  in_log "pusher ended (status 12)" || fail "log lost in the update"
  [ ! -e "$root/ftproot/firmware.tar.gz" ] || fail "installed image left behind"
  [ -z "$(ls -d "$root"/opt/app.* 2>/dev/null)" ] || fail "staging left behind"

  # Stop: every program and its children end, and so does the script. A
  # clean stop is logged without a status; one that needs SIGKILL stands out.
  touch "$root/fake/discovery.stubborn"
  d0=$(runs discovery)
  kill -KILL "$(last_pid discovery)"
  wait_for "stubborn discovery runs" runs_at_least discovery $((d0 + 1))
  kill "-$stopsig" "$spid"
  wait_for "script ended" script_gone
  wait "$spid" 2>/dev/null || true; spid=
  wait_for "no process of the tree left" no_tree_procs
  in_log "start.sh: stopped" || fail "stop not logged"
  grep -qE ' (pusher|rivo.exe) stopped$' "$root/opt/app/log/start.log" || fail "a clean stop not logged as one"
  ! grep -q 'stopped (status' "$root/opt/app/log/start.log" || fail "a clean stop logged with a status"
  in_log "discovery did not stop within 5 s: killed" || fail "a failed stop does not stand out"
  [ ! -e "$root/var/run/start.pid" ] || fail "pid file left"
  ! "$root/sbin/reboot" 2>/dev/null || fail "reboot without a start script succeeded"

  # Images that must be refused, one boot each (--boot-only: no programs).
  local kind img
  # A refused image at a plain path is removed (with its digest), and the
  # status searchd answers with says why.
  local status=$root/opt/app/log/update.status
  for kind in dotdot inner-dotdot absolute outside link-abs link-up hardlink fifo junk md5 md5-beside \
      cut relative parent missing link-file; do
    img=/ftproot/img-$kind.tar.gz
    case $kind in
    md5 | md5-beside) mkimg good "$root$img" ;;
    cut) # an upload cut short: the digest beside it is the whole image's
      mkimg good "$root$img"
      md5sum < "$root$img" | cut -d' ' -f1 > "$root$img.md5"
      truncate -s $(($(stat -c %s "$root$img") / 2)) "$root$img" ;;
    relative) mkimg good "$root$img"; img=ftproot/img-$kind.tar.gz ;;
    parent) mkimg good "$root$img"; img=/ftproot/../ftproot/img-$kind.tar.gz ;;
    missing) img=/ftproot/none.tar.gz ;;
    link-file) mkimg good "$base/$pass/outside.tar.gz"; ln -s "$base/$pass/outside.tar.gz" "$root$img" ;;
    *) mkimg "$kind" "$root$img" ;;
    esac
    ini set $cfg UPDATE UpdateFile "$img"
    [ $kind = md5 ] && ini set $cfg UPDATE FileMd5 0123456789abcdef0123456789abcdef
    [ $kind = md5-beside ] && echo "0123456789abcdef0123456789abcdef  x" > "$root$img.md5"
    : > "$root/opt/app/log/start.log"
    DEVICE_ROOT=$root "$@" "$root/opt/app/bin/start.sh" --boot-only > /dev/null 2>&1 || fail "$kind: boot failed"
    in_log "update: $img refused" || fail "$kind: not refused"
    [ -z "$(ini get $cfg UPDATE UpdateFile "")" ] || fail "$kind: key not cleared"
    ini has $cfg UPDATE FileMd5 && fail "$kind: digest key left"
    [ ! -e "$root/opt/app/bin/marker-good" ] && [ ! -e "$root/opt/app/bin/marker-$kind" ] ||
      fail "$kind: image installed"
    [ -z "$(find "$base/$pass" /tmp -maxdepth 1 -name 'evil*' 2>/dev/null)" ] || fail "$kind: wrote outside"
    [ -z "$(find "$base/$pass" -name 'evil*')" ] || fail "$kind: wrote outside"
    [ -z "$(ls -d "$root"/opt/app.* 2>/dev/null)" ] || fail "$kind: staging left behind"
    case $kind in
    relative | parent | missing | link-file)
      grep -q "^update: $img refused: " "$status" || fail "$kind: no status"
      if [ $kind = link-file ]; then
        [ -L "$root$img" ] && [ -e "$base/$pass/outside.tar.gz" ] || fail "$kind: a link or its target was removed"
      fi ;;
    *)
      [ ! -e "$root$img" ] && [ ! -e "$root$img.md5" ] || fail "$kind: refused image left behind"
      grep -q "^update: $img refused: .*; the image was removed$" "$status" || fail "$kind: status $(cat "$status")" ;;
    esac
    [ $kind != cut ] || grep -q "refused: MD5 digest .* does not match" "$status" || fail "cut: not the digest"
  done

  # A plain tar with the right digest in the configuration, upper-case.
  mkimg plain "$root/ftproot/plain.tar"
  ini set $cfg UPDATE UpdateFile /ftproot/plain.tar
  ini set $cfg UPDATE FileMd5 "$(md5sum < "$root/ftproot/plain.tar" | cut -d' ' -f1 | tr a-f A-F)"
  DEVICE_ROOT=$root "$@" "$root/opt/app/bin/start.sh" --boot-only > /dev/null 2>&1
  in_log "update: /ftproot/plain.tar installed" || fail "plain image not installed"
  [ -e "$root/opt/app/bin/marker-plain" ] || fail "plain image content missing"
  ini has $cfg UPDATE FileMd5 && fail "digest key left after install"
  [ "$(cat "$status")" = "update: /ftproot/plain.tar installed" ] || fail "install status $(cat "$status")"
  # The status is the boot's: the next boot without an image has none.
  DEVICE_ROOT=$root "$@" "$root/opt/app/bin/start.sh" --boot-only > /dev/null 2>&1
  [ ! -e "$status" ] || fail "status of an earlier boot left"

  # On a PC the boot settings go to the tree's stand-ins, and no password is logged.
  ini set $cfg NETWORK DdnsUser someone
  ini set $cfg NETWORK DdnsPwd 'pw-never-logged'
  ini set $cfg NETWORK DomainName example.test
  ini set $cfg NETWORK Gateway '1.2.3.4; touch evil-gw'
  : > "$root/opt/app/log/start.log"
  DEVICE_ROOT=$root "$@" "$root/opt/app/bin/start.sh" --boot-only > /dev/null 2>&1
  in_log "run: ifconfig eth0 hw ether 00:00:5e:00:53:01" || fail "MAC not applied"
  in_log "NETWORK Gateway is not an IPv4 address" || fail "bad gateway not refused"
  grep -qx 'search example.test' "$root/etc/resolv.conf" || fail "search domain"
  ! grep -q 'pw-never-logged' "$root/opt/app/log/start.log" "$root/out" || fail "password logged"
  [ -z "$(find "$base/$pass" -name 'evil*')" ] || fail "gateway value ran"

  # A configuration the programs cannot use is put aside and the factory copy
  # restored; one that only lacks keys stays.
  local c=$root/opt/app/cfg/radazed.cfg ori=$root/opt/app/cfg/radazed.ori
  for kind in missing empty garbage cut-off huge directory dangling-link link-to-dir no-server; do
    rm -rf "$c" "$c.bad"
    case $kind in
    missing) ;;
    empty) : > "$c" ;;
    garbage) head -c 4000 /dev/urandom > "$c" ;;
    cut-off) head -c 300 "$ori" > "$c" ;;
    huge) { cat "$ori"; printf ';'; head -c 1100000 /dev/zero | tr '\0' x; } > "$c" ;;
    directory) mkdir "$c" ;;
    dangling-link) ln -s "$root/nowhere.cfg" "$c" ;;
    link-to-dir) ln -s "$root/opt/app/log" "$c" ;;
    no-server) printf '[MAIN]\nName=x\n' > "$c" ;;
    esac
    : > "$root/opt/app/log/start.log"
    DEVICE_ROOT=$root "$@" "$root/opt/app/bin/start.sh" --boot-only > /dev/null 2>&1 || fail "$kind: boot failed"
    [ -f "$c" ] && [ ! -L "$c" ] && cmp -s "$c" "$ori" || fail "$kind: factory copy not restored"
    [ "$(stat -c %a "$c")" = 600 ] || fail "$kind: restored copy is not 0600"
    if [ $kind = missing ]; then
      in_log "radazed.cfg was missing; the factory copy was restored" || fail "$kind: not logged"
    else
      in_log "radazed.cfg is unusable (it " || fail "$kind: not logged"
      [ -e "$c.bad" ] || [ -L "$c.bad" ] || fail "$kind: the unusable file is not kept"
    fi
  done
  printf '[SERVER]\nListenPort=8554\n' > "$c"
  DEVICE_ROOT=$root "$@" "$root/opt/app/bin/start.sh" --boot-only > /dev/null 2>&1 || fail "usable: boot failed"
  [ "$(cat "$c")" = "$(printf '[SERVER]\nListenPort=8554')" ] || fail "a usable configuration was replaced"

  # Without DEVICE_ROOT, on a PC: refused before anything changes. It runs in
  # a mount namespace with empty /opt, /mnt and /var/run, so that a script
  # that did not refuse could not change the host's tree.
  if unshare -m --propagation private true 2>/dev/null; then
    local pc
    pc=$(env -u DEVICE_ROOT unshare -m --propagation private bash -c '
      for d in /opt /mnt /var/run; do mount -t tmpfs none "$d" || exit 99; done
      mkdir -p /opt/app/bin && cp "$1" /opt/app/bin/start.sh && shift
      "$@" /opt/app/bin/start.sh --boot-only 2>&1; echo "status=$?"
      [ -e /opt/app/log ] || [ -e /mnt/ramdisk0 ] && echo "laid out"
      exit 0' _ "$src/device/start.sh" "$@") || fail "no mount namespace"
    [[ $pc == *"status=1"* ]] || fail "a PC run without DEVICE_ROOT did not fail: $pc"
    [[ $pc == *"this is not the device (/dev/misc/hi_gpio is missing)"* ]] || fail "no clear refusal: $pc"
    [[ $pc != *"laid out"* && $pc != *"boot:"* ]] || fail "it changed the system before refusing: $pc"
  else
    echo "$pass: no mount namespace here: the PC refusal case is skipped"
  fi
  rm -rf "$base/$pass"
  echo "$pass: ok"
}

suite sh TERM /bin/sh
if command -v busybox > /dev/null; then
  bb=$base/busybox
  mkdir -p "$bb"
  busybox --install -s "$bb"
  suite busybox INT env "PATH=$bb:$PATH" busybox sh
else
  echo "busybox not installed: the device-shell pass is skipped"
fi
echo "start script ok"
