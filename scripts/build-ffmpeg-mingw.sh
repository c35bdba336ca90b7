#!/usr/bin/env bash
# build-ffmpeg-mingw.sh [PREFIX_FILE]
# Cross-builds a minimal static libavcodec + libswscale for Windows (x86-64,
# mingw-w64 posix threads) from Debian's ffmpeg source package: only the
# decoders the player needs (h264, mjpeg, amrnb, pcm_alaw, pcm_mulaw). Then
# the AMR-NB encoder of talk-back (static libopencore-amrnb) from Debian's
# opencore-amr source package, into a prefix of its own.
#
# The source comes through `apt-get source` with a private apt configuration
# (deb-src entries made from the system's Debian entries, lists and cache of
# its own): the system's apt setup is not changed. The result is cached
# outside any build tree, under ${MORU_CACHE_DIR:-${XDG_CACHE_HOME:-~/.cache}/orvex},
# keyed by the source version and this script; a second run returns at once.
# On success the prefix is printed (and written to PREFIX_FILE when given,
# with the AMR-NB prefix on a second line, empty when that one could not be
# built: talk-back then sends silence); status 1 with a message when the
# compiler or the ffmpeg source cannot be had.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
cache=${MORU_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/orvex}
cross=x86_64-w64-mingw32
jobs=${MORU_FFMPEG_JOBS:-$(nproc)}

command -v "$cross-gcc-posix" >/dev/null || { echo "build-ffmpeg-mingw: $cross-gcc-posix is not installed" >&2; exit 1; }

# --- private apt configuration: deb-src for the system's Debian entries
apt_dir=$cache/apt
mkdir -p "$apt_dir/lists/partial" "$apt_dir/archives/partial" "$apt_dir/etc"
# Builds of several checkouts share the cache: one at a time.
exec 9>"$cache/ffmpeg-mingw.lock"
flock 9
src_list=$apt_dir/etc/sources.list
: > "$src_list.new"
for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
  [ -f "$f" ] || continue
  sed -n 's/^[[:space:]]*deb[[:space:]]\+\(.*debian.*\)$/deb-src \1/p' "$f" >> "$src_list.new"
done
for f in /etc/apt/sources.list.d/*.sources; do
  [ -f "$f" ] || continue
  # deb822 stanzas: URIs, Suites, Components, Signed-By of each Debian stanza.
  awk 'BEGIN { RS=""; FS="\n" }
    { uris=""; suites=""; comps=""; key="";
      for (i = 1; i <= NF; i++) {
        if ($i ~ /^URIs:/) { uris=$i; sub(/^URIs:[ \t]*/, "", uris) }
        if ($i ~ /^Suites:/) { suites=$i; sub(/^Suites:[ \t]*/, "", suites) }
        if ($i ~ /^Components:/) { comps=$i; sub(/^Components:[ \t]*/, "", comps) }
        if ($i ~ /^Signed-By:/) { key=$i; sub(/^Signed-By:[ \t]*/, "", key) }
      }
      if (uris !~ /debian/ || suites == "") next
      n = split(suites, s, /[ \t]+/); m = split(uris, u, /[ \t]+/)
      for (j = 1; j <= m; j++) for (k = 1; k <= n; k++)
        printf "deb-src %s%s %s %s\n", (key != "" ? "[signed-by=" key "] " : ""), u[j], s[k], comps
    }' "$f" >> "$src_list.new"
done
if [ ! -s "$src_list.new" ]; then
  . /etc/os-release 2>/dev/null || true
  echo "deb-src http://deb.debian.org/debian ${VERSION_CODENAME:-bookworm} main" > "$src_list.new"
fi
sort -u "$src_list.new" > "$src_list"
rm -f "$src_list.new"
apt_opts=(-o "Dir::Etc::SourceList=$src_list" -o "Dir::Etc::SourceParts=$apt_dir/etc/none"
          -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir" -o "Dir::Cache::Archives=$apt_dir/archives"
          -o "APT::Sandbox::User=$(id -un)" -o "Debug::NoLocking=1" -qq)

version=$(apt-cache "${apt_opts[@]}" showsrc ffmpeg 2>/dev/null | sed -n 's/^Version: //p' | sort -V | tail -n 1 || true)
if [ -z "$version" ] || [ ! -s "$apt_dir/lists.stamp" ] || [ -n "$(find "$apt_dir/lists.stamp" -mtime +7)" ]; then
  if apt-get "${apt_opts[@]}" update >/dev/null 2>&1; then
    date > "$apt_dir/lists.stamp"
  fi
  version=$(apt-cache "${apt_opts[@]}" showsrc ffmpeg 2>/dev/null | sed -n 's/^Version: //p' | sort -V | tail -n 1 || true)
fi
[ -n "$version" ] || { echo "build-ffmpeg-mingw: Debian's ffmpeg source package cannot be found (no deb-src access)" >&2; exit 1; }

# Only the decoders the player needs; no assembler (no nasm needed), no programs.
ff_opts=(--enable-cross-compile --cross-prefix="$cross-" --cc="$cross-gcc-posix" --cxx="$cross-g++-posix"
         --arch=x86_64 --target-os=mingw32 --pkg-config=pkg-config --enable-static --disable-shared
         --disable-autodetect --disable-everything --disable-programs --disable-doc --disable-debug
         --disable-network --disable-x86asm --disable-avformat --disable-avdevice --disable-avfilter
         --disable-swresample --disable-postproc --enable-avcodec --enable-swscale
         --enable-decoder=h264,mjpeg,amrnb,pcm_alaw,pcm_mulaw --enable-parser=h264,mjpeg)
# The cache key: source version, options and compiler.
key=$(printf '%s\n' "$version" "${ff_opts[@]}" "$("$cross-gcc-posix" -dumpfullversion)" | sha256sum | cut -c1-12)
prefix=$cache/ffmpeg-mingw/${version//[:~+]/_}-$key
done_stamp=$prefix/.built
if [ ! -f "$done_stamp" ]; then
  work=$(mktemp -d "$cache/ffmpeg-work.XXXXXX")
  trap 'rm -rf "$work"' EXIT
  (cd "$work" && apt-get "${apt_opts[@]}" source "ffmpeg=$version" >/dev/null 2>"$work/source.err") ||
    { cat "$work/source.err" >&2; echo "build-ffmpeg-mingw: apt-get source ffmpeg failed" >&2; exit 1; }
  srcdir=$(find "$work" -mindepth 1 -maxdepth 1 -type d -name 'ffmpeg-*' | head -n 1)
  [ -n "$srcdir" ] || { echo "build-ffmpeg-mingw: the source package did not unpack" >&2; exit 1; }
  rm -rf "$prefix"
  echo "build-ffmpeg-mingw: building ffmpeg $version for $cross (minimal, static) into $prefix" >&2
  (cd "$srcdir" && ./configure --prefix="$prefix" "${ff_opts[@]}" \
      > "$work/configure.log" 2>&1) || { tail -30 "$work/configure.log" >&2; exit 1; }
  (cd "$srcdir" && make -j "$jobs" > "$work/make.log" 2>&1 && make install > "$work/install.log" 2>&1) ||
    { tail -30 "$work/make.log" >&2; exit 1; }
  date > "$done_stamp"
fi

# --- opencore-amrnb (encoder only), cached the same way; not fatal.
amr_prefix=
build_amrnb() {
  amr_version=$(apt-cache "${apt_opts[@]}" showsrc opencore-amr 2>/dev/null | sed -n 's/^Version: //p' | sort -V | tail -n 1 || true)
  [ -n "$amr_version" ] || { echo "build-ffmpeg-mingw: Debian's opencore-amr source package cannot be found" >&2; return 1; }
  amr_opts=(--host="$cross" CC="$cross-gcc-posix" CXX="$cross-g++-posix" --enable-static --disable-shared
            --disable-amrnb-decoder --disable-compile-c)
  amr_key=$(printf '%s\n' "$amr_version" "${amr_opts[@]}" "$("$cross-gcc-posix" -dumpfullversion)" | sha256sum | cut -c1-12)
  local p=$cache/amrnb-mingw/${amr_version//[:~+]/_}-$amr_key
  if [ ! -f "$p/.built" ]; then
    local w
    w=$(mktemp -d "$cache/amrnb-work.XXXXXX")
    (cd "$w" && apt-get "${apt_opts[@]}" source "opencore-amr=$amr_version" >/dev/null 2>"$w/source.err") ||
      { cat "$w/source.err" >&2; rm -rf "$w"; return 1; }
    local d
    d=$(find "$w" -mindepth 1 -maxdepth 1 -type d -name 'opencore-amr-*' | head -n 1)
    [ -n "$d" ] || { rm -rf "$w"; return 1; }
    rm -rf "$p"
    echo "build-ffmpeg-mingw: building opencore-amrnb $amr_version for $cross (static) into $p" >&2
    if ! (cd "$d" && ./configure --prefix="$p" "${amr_opts[@]}" > "$w/configure.log" 2>&1 &&
          make -j "$jobs" > "$w/make.log" 2>&1 && make install > "$w/install.log" 2>&1); then
      tail -30 "$w/configure.log" "$w/make.log" >&2 2>/dev/null
      rm -rf "$w" "$p"
      return 1
    fi
    rm -rf "$w"
    date > "$p/.built"
  fi
  amr_prefix=$p
}
build_amrnb || echo "build-ffmpeg-mingw: no AMR-NB encoder for Windows; talk-back sends silence" >&2

echo "$prefix"
[ $# -ge 1 ] && printf '%s\n%s\n' "$prefix" "$amr_prefix" > "$1"
exit 0
