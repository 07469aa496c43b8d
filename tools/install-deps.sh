#!/usr/bin/env bash
# Installs every Debian package that building, testing, the sanitizer and fuzz
# builds, the benchmarks and the demo need, skipping what is already there.
#   tools/install-deps.sh                 what the native build needs
#   tools/install-deps.sh --cross         also the ARM cross compilers, the target
#                                         libraries (arm64, armhf) and qemu-user,
#                                         for tools/cross-test.sh
#   tools/install-deps.sh --packaging     also what dpkg-buildpackage needs for
#                                         the Debian packages (debhelper and friends)
#   tools/install-deps.sh --alsa-plugins  also third-party ALSA plugins (PulseAudio's,
#                                         libasound2-plugins), as on a desktop: the
#                                         suite must pass with them installed
# Options combine.
set -euo pipefail

cross=0
packaging=0
alsa_plugins=0
for arg in "$@"; do
  case "$arg" in
    --cross) cross=1 ;;
    --packaging) packaging=1 ;;
    --alsa-plugins) alsa_plugins=1 ;;
    *) echo "usage: $0 [--cross] [--packaging] [--alsa-plugins]" >&2; exit 2 ;;
  esac
done

packages=(
  build-essential cmake pkg-config g++ clang libclang-rt-14-dev
  libasound2-dev libspeexdsp-dev alsa-utils
  libgtest-dev googletest libbenchmark-dev
  sox portaudio19-dev
)

cross_arches=(arm64 armhf)
cross_packages=(
  g++-aarch64-linux-gnu g++-arm-linux-gnueabihf binutils-aarch64-linux-gnu
  binutils-arm-linux-gnueabihf qemu-user
)
for arch in "${cross_arches[@]}"; do
  cross_packages+=(
    "libc6:$arch" "libstdc++6:$arch"
    "libasound2-dev:$arch" "libspeexdsp-dev:$arch"
    "libgtest-dev:$arch" "libbenchmark-dev:$arch"
  )
done
if [ "$cross" -eq 1 ]; then
  packages+=("${cross_packages[@]}")
fi
if [ "$packaging" -eq 1 ]; then
  # Cross-built packages take the cross compilers and target libraries of --cross.
  packages+=(debhelper dpkg-dev fakeroot)
fi
if [ "$alsa_plugins" -eq 1 ]; then
  packages+=(libasound2-plugins pulseaudio)
fi

missing=()
for pkg in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$pkg")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "installing: ${missing[*]}"
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
  sudo_cmd=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
if [ "$cross" -eq 1 ]; then
  for arch in "${cross_arches[@]}"; do
    if ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
      "${sudo_cmd[@]}" dpkg --add-architecture "$arch"
    fi
  done
fi
"${sudo_cmd[@]}" apt-get update -q
"${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
