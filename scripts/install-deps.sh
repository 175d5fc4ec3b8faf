#!/usr/bin/env bash
# Installs what the build, the tests and the tools need. Idempotent: quiet and
# fast when everything is already there.
set -euo pipefail

PACKAGES=(
  # build
  build-essential cmake ninja-build pkg-config ccache clang libclang-rt-14-dev lld
  # library dependencies
  libssl-dev libjsoncpp-dev libopus-dev libogg-dev libspeexdsp-dev libwebrtc-audio-processing-dev uuid-dev zlib1g-dev
  libkissfft-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev libspdlog-dev libboost-dev libfftw3-dev
  # real peers and fixtures used by the tests
  openssl python3 python3-websockets opus-tools libopusfile-dev sox espeak-ng libfst-tools
  # network kernels: references, benchmarks, the aarch64 cross build run under qemu
  libeigen3-dev libopenblas-dev g++-aarch64-linux-gnu qemu-user googletest
  # numeric references of the speech-engine tests
  python3-numpy python3-scipy python3-torch python3-torchaudio
  # formatting check
  clang-format
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "install-deps: missing packages (${missing[*]}) and not root" >&2
    exit 1
  fi
  echo "install-deps: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
