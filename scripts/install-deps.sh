#!/usr/bin/env bash
# Installs every Debian package needed to build, test and run Orvexium.
# Idempotent: packages already present are skipped; apt is only called
# when something is missing.
set -euo pipefail

PACKAGES=(
  # toolchain
  cmake ninja-build ccache g++ pkg-config make python3
  # Qt 6
  qt6-base-dev qt6-base-dev-tools qt6-serialport-dev qt6-svg-dev qt6-websockets-dev
  qt6-qpa-plugins libgl-dev
  # libraries
  libsqlite3-dev libzstd-dev libturbojpeg0-dev libstb-dev
  libflatbuffers-dev flatbuffers-compiler nanopb libnanopb-dev protobuf-compiler
  libmosquitto-dev libssl-dev libasound2-dev
  libxcb-shm0-dev libx11-dev libxext-dev
  libxcb-randr0-dev libxcb-render0-dev libxcb-damage0-dev
  # the display's power state (DPMS) for the suspend handler
  libxcb-dpms0-dev
  # the V4L2 headers of the USB capture layer
  linux-libc-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  # benchmark-only: the plain colour conversion the frame decoder is measured against
  libswscale-dev
  # real peers for tests
  mosquitto mosquitto-clients socat xvfb xauth openssl sqlite3 netcat-openbsd curl
  # network namespaces for the multicast and broadcast tests and for tests whose
  # peers must stay off the machine's network (ip, sysctl; unshare and mount are in util-linux and mount)
  iproute2 procps
  # image-stream, WebSocket and mDNS clients for the network tests (run with /usr/bin/python3)
  python3-flatbuffers python3-protobuf python3-websockets python3-zeroconf
  # an HTTP/2 server for the tests of requests to a host found by name
  python3-h2
  # the tray and power tests: a tray host, clicks on its menu, a private D-Bus
  trayer xdotool dbus-daemon x11-utils
  # sound capture by hand: ALSA's device list and recorder, a tone generator
  alsa-utils sox
  # the web interface's browser tests: Debian's browser and its WebDriver (one apt call, matching versions)
  chromium chromium-driver
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  SUDO="sudo"
fi

echo "Installing missing packages: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
