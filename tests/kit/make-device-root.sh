#!/usr/bin/env bash
# make-device-root.sh ROOT [BUILD_DIR]
# Lays out a device tree under ROOT for tests: the device folders, the default
# configuration, the programs of BUILD_DIR (when given and built), and recording
# stand-ins for the outside tools. Each stand-in appends "name arg..." to
# ROOT/tool.log and exits 0 (ping prints an answer line for 127.0.0.1). mount
# fails with the status written in ROOT/mount.fail when that file exists, with
# 32 when the mount point is missing and 255 when it is mounted already;
# otherwise it lists "DEVICE MOUNTPOINT vfat rw 0 0" in ROOT/proc/mounts.
# The alarm programs are real: /opt/app/bin/sendmail submits by SMTP
# (sendmail_smtp.py) and /usr/bin/ftpput is busybox's.
set -euo pipefail
root=${1:?usage: make-device-root.sh ROOT [BUILD_DIR]}
build=${2:-}
here=$(cd "$(dirname "$0")/../.." && pwd)

mkdir -p "$root"/opt/app/{bin,cfg,log,lib} "$root"/mnt/ramdisk0 "$root"/tmp \
         "$root"/bin "$root"/sbin "$root"/usr/bin "$root"/usr/sbin "$root"/etc/ppp/peers \
         "$root"/dev/misc "$root"/ftproot "$root"/record "$root"/snapshot "$root"/mnt/usb "$root"/mnt/sd
for f in "$here"/device/cfg/*; do
  [ -e "$f" ] || continue
  install -m 0600 "$f" "$root/opt/app/cfg/$(basename "$f")"
done

stand_in() {
  local path=$1
  cat > "$path" <<'SH'
#!/bin/sh
# recording stand-in
root=${DEVICE_ROOT:-$(dirname "$0")/..}
name=$(basename "$0")
printf '%s' "$name" >> "$root/tool.log"
for a in "$@"; do printf ' %s' "$a" >> "$root/tool.log"; done
printf '\n' >> "$root/tool.log"
case "$name" in
  ping)
    for a in "$@"; do host=$a; done
    case "$host" in
      127.0.0.1|localhost) echo "PING $host (127.0.0.1): 56 data bytes"; exit 0;;
      *) echo "ping: unknown host $host" >&2; exit 1;;
    esac;;
  hostname) [ $# -eq 0 ] && echo virtual-device;;
  mount)
    [ -f "$root/mount.fail" ] && exit "$(cat "$root/mount.fail")"
    opts=; dev=; dir=
    while [ $# -gt 0 ]; do
      case "$1" in
        -t) shift;;
        -o) opts=$2; shift;;
        *) if [ -z "$dev" ]; then dev=$1; else dir=$1; fi;;
      esac
      shift
    done
    [ -n "$dir" ] && [ -d "$root$dir" ] || exit 32
    mkdir -p "$root/proc"
    touch "$root/proc/mounts"
    case ",$opts," in *,remount,*) exit 0;; esac
    while read -r d m rest; do [ "$m" = "$dir" ] && exit 255; done < "$root/proc/mounts"
    printf '%s %s vfat rw 0 0\n' "$dev" "$dir" >> "$root/proc/mounts";;
  iwlist)
    cat <<'SCAN'
wlan0     Scan completed :
          Cell 01 - Address: 00:11:22:33:44:55
                    ESSID:"MyNet"
                    Quality=70/100  Signal level=-50 dBm
                    Encryption key:on
                    IE: WPA Version 1
                    IE: IEEE 802.11i/WPA2 Version 1
          Cell 02 - Address: 66:77:88:99:AA:BB
                    ESSID:"Cafe"
                    Quality:5/100  Signal level=-90 dBm
                    Quality=5/100  Signal level=-90 dBm
                    Encryption key:off
SCAN
    ;;
esac
exit 0
SH
  chmod +x "$path"
}
for t in reboot killall hostname ntpclient cp ping sendmail ftpput fget.exe iwlist ifconfig route mount; do
  case "$t" in
    reboot|ifconfig|route) stand_in "$root/sbin/$t";;
    *) stand_in "$root/bin/$t";;
  esac
done
: > "$root/tool.log"

if [ -n "$build" ] && [ -d "$build" ]; then
  if [ -f "$build/cmake_install.cmake" ]; then
    cmake --install "$build" --prefix "$root" >/dev/null
  fi
fi
# ferryd records its start when the tree has no FTP server of its own.
for t in ferryd ntpclient; do
  [ -e "$root/opt/app/bin/$t" ] || stand_in "$root/opt/app/bin/$t"
done
# The alarm mail program submits by SMTP; the alarm upload is busybox's ftpput.
install -m 0755 "$here/tests/kit/sendmail_smtp.py" "$root/opt/app/bin/sendmail"
[ -x /usr/bin/busybox ] && ln -sf /usr/bin/busybox "$root/usr/bin/ftpput"
# fget.exe fetches into its working folder under the remote name.
cat > "$root/opt/app/bin/fget.exe" <<'SH'
#!/bin/sh
url=$1
curl -sS --fail -o "$(basename "$url")" "$url" && echo "1 file received"
SH
chmod +x "$root/opt/app/bin/fget.exe"
echo "$root"
