#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, only those still missing.
# Works as root (CI) or through sudo for a normal user.
set -euo pipefail

packages=(
  build-essential cmake pkg-config ninja-build git
  libssl-dev
  libcurl4-openssl-dev
  libsqlite3-dev libcpp-httplib-dev
  libturbojpeg0-dev
  libavcodec-dev libavutil-dev libswscale-dev libffmpeg-nvenc-dev
  libxcb1-dev libxcb-shm0-dev libxcb-damage0-dev libxcb-xfixes0-dev libxcb-xtest0-dev libxcb-randr0-dev
  libxcb-keysyms1-dev libxkbcommon-dev libxcb-screensaver0-dev
  libx264-dev
  qt6-base-dev fonts-noto-cjk
  libsystemd-dev
  libgtest-dev libgmock-dev libbenchmark-dev xvfb xdotool xclip dbus-daemon python3 python3-cryptography
  clang lld libclang-rt-14-dev iproute2 util-linux unzip
)
# Packages one target needs beyond these (bench-e2e: the peers it measures against).
packages+=("$@")

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo >/dev/null 2>&1; then
    echo "install-deps: missing packages (${missing[*]}) and no sudo to install them" >&2
    exit 1
  fi
  sudo_cmd=(sudo)
fi

echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -q
"${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
