#!/usr/bin/env bash
# Installs the Debian 12 packages that building and testing Zorvik need.
# Idempotent: when everything is present it only checks and returns.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache pkg-config git
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libssl-dev openssl ca-certificates
  libgtest-dev libgmock-dev libbenchmark-dev
  b3sum python3
  libmaxminddb-dev mmdb-bin libmaxmind-db-writer-perl
  libnghttp2-dev
  liblwip-dev
  # the host application and its interface (Qt 6)
  qt6-base-dev qt6-declarative-dev qt6-declarative-dev-tools libgl-dev qtkeychain-qt6-dev
  qml6-module-qtquick qml6-module-qtquick-controls qml6-module-qtquick-templates
  qml6-module-qtquick-layouts qml6-module-qtquick-window qml6-module-qtqml
  qml6-module-qtqml-models qml6-module-qtqml-workerscript qml6-module-qttest fonts-noto-cjk
  # the host's desktop integration and its tests: the proxy settings (gsettings and
  # their schemas), a private D-Bus for the logind stand-in, pkexec, setpriv
  dbus libglib2.0-bin gsettings-desktop-schemas pkexec util-linux
  # real peers of the interop tests
  nghttp2-server nghttp2-client unbound knot-dnsutils shadowsocks-libev simple-obfs
  dante-server microsocks curl iproute2 v2ray gnutls-bin stunnel4 nginx-light socat iperf3 wrk
  # the fuzz preset: clang with libFuzzer and the sanitizer runtimes, and the symbolizer
  clang-14 libclang-rt-14-dev llvm-14
  # the DNS benchmark
  dnsperf
  # independent test peers are written in Go
  golang-go golang-golang-x-crypto-dev golang-golang-x-net-dev golang-lukechampine-blake3-dev
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "deps: installing ${missing[*]}"
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
