#!/usr/bin/env bash
# Cross-builds the speech-engine libraries and their tests for aarch64 (the
# NEON kernels included) and runs the tests under qemu-aarch64.
#   scripts/aarch64-check.sh            build in build-aarch64/ and run all its tests
#   JOBS=4 scripts/aarch64-check.sh     at most 4 compile and test jobs
# GoogleTest is compiled once from /usr/src/googletest with the cross compiler.
set -euo pipefail
cd "$(dirname "$0")/.."

stage_mode=aarch64
source scripts/stage-time.sh

bash scripts/install-deps.sh

jobs=${JOBS:-$(nproc)}
dir=build-aarch64
toolchain=$PWD/cmake/aarch64-linux-gnu.cmake
gtest=$PWD/$dir/gtest

if [ ! -f "$gtest/lib/cmake/GTest/GTestConfig.cmake" ]; then
  cmake -S /usr/src/googletest -B "$dir/gtest-build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_INSTALL_PREFIX="$gtest" >/dev/null
  cmake --build "$dir/gtest-build" -j "$jobs" >/dev/null
  cmake --install "$dir/gtest-build" >/dev/null
fi
stage_done gtest

# Built as the plain CI build is (unity batches, precompiled headers, light
# test code), with line tables only: the run under qemu needs no more.
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" \
  -DREDEZUR_UNITY_BUILD=ON -DREDEZUR_PCH=ON "-DREDEZUR_TEST_CODE_FLAGS=-O1 -g1" \
  -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DREDEZUR_SPEECH_ENGINE_ONLY=ON \
  -DREDEZUR_BUILD_BENCH=OFF -DGTest_DIR="$gtest/lib/cmake/GTest" \
  -DEigen3_DIR=/usr/share/eigen3/cmake >/dev/null
stage_done configure
cmake --build "$dir" -j "$jobs"
stage_done build

(cd "$dir" && ctest --output-on-failure -j "$jobs" --timeout 900)
stage_done test
