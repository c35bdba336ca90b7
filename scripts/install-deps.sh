#!/usr/bin/env bash
# Installs every Debian package the build and the tests need. Idempotent and quiet.
set -euo pipefail

PKGS=(
  # build
  build-essential cmake pkg-config ninja-build
  libgtest-dev libgmock-dev libbenchmark-dev
  libopenh264-dev libjpeg62-turbo-dev libopencore-amrnb-dev libjpeg-turbo-progs
  gsoap libgsoap-dev libenet-dev libssl-dev zlib1g-dev
  clang libclang-rt-14-dev libfuzzer-14-dev
  # test peers and tools
  python3 ffmpeg tshark socat sox libsox-fmt-base xxd curl iproute2 procps util-linux iputils-ping busybox
  gstreamer1.0-tools gstreamer1.0-plugins-base gstreamer1.0-plugins-good
  gstreamer1.0-plugins-bad gstreamer1.0-libav
  gir1.2-gst-rtsp-server-1.0 python3-gi python3-gst-1.0
  python3-zeep python3-sysv-ipc python3-pyftpdlib python3-aiosmtpd
  miniupnpd miniupnpc nftables tinyproxy
  onvif-tools
  # the strict SDP parser of the tests (a Go driver over pion/sdp)
  golang-go golang-github-pion-sdp-dev
  # the device tool: player decoder, Windows cross build (ffmpeg from its
  # Debian source package) and its run under wine, picture checks
  libavcodec-dev libswscale-dev libavutil-dev g++-mingw-w64-x86-64-posix dpkg-dev xz-utils imagemagick wine64
  xvfb xauth googletest
  # the device web server and its checks (xmllint)
  lighttpd libxml2-utils
  # the web pages in a real browser (headless, through its WebDriver)
  chromium chromium-driver
)
# ONVIF clients from npm (tests/npm) need node and npm; a node that brings its
# own npm is kept.
command -v npm >/dev/null 2>&1 || PKGS+=(nodejs npm)

missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
# miniupnpd asks for its interface at install time; answer in advance.
echo "miniupnpd miniupnpd/start_daemon boolean false" | $SUDO debconf-set-selections 2>/dev/null || true
echo "wireshark-common wireshark-common/install-setuid boolean false" | $SUDO debconf-set-selections 2>/dev/null || true
$SUDO apt-get update -qq >/dev/null
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
