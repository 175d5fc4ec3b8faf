#!/usr/bin/env bash
# Cross-builds the whole library and every test for aarch64 against Debian's
# arm64 packages (scripts/aarch64-sysroot.sh, kept outside the checkout) and
# runs the whole suite under qemu-aarch64; the Python and OpenSSL peers the
# tests start run natively.
#   scripts/aarch64-check.sh            build in build-aarch64/ and run all its tests
#   JOBS=4 scripts/aarch64-check.sh     at most 4 compile jobs (tests: 2 per job)
#   scripts/aarch64-check.sh -- -R aec  extra arguments go to ctest
#   scripts/aarch64-check.sh --build-only   build, run nothing
# GoogleTest is compiled once from /usr/src/googletest with the cross compiler.
set -euo pipefail
cd "$(dirname "$0")/.."

ctest_args=()
build_only=0
if [ "${1:-}" = --build-only ]; then
  build_only=1
  shift
fi
if [ "${1:-}" = -- ]; then
  shift
  ctest_args=("$@")
fi

stage_mode=aarch64
source scripts/stage-time.sh

# The compiler cache and the job count as the other builds have them.
source scripts/configure.sh

# clang for arm64, as Android's toolchain compiles (and in 60% of the cross
# g++'s CPU time), against the cross compiler's C++ library.
export REDEZUR_AARCH64_CLANG=ON
sysroot=$(bash scripts/aarch64-sysroot.sh)
export REDEZUR_AARCH64_SYSROOT=$sysroot
stage_done sysroot

dir=build-aarch64
toolchain=$PWD/cmake/aarch64-linux-gnu.cmake
gtest=$PWD/$dir/gtest

if [ ! -f "$gtest/lib/cmake/GTest/GTestConfig.cmake" ]; then
  cmake -S /usr/src/googletest -B "$dir/gtest-build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_INSTALL_PREFIX="$gtest" >/dev/null
  cmake --build "$dir/gtest-build" -j "$jobs" >/dev/null
  cmake --install "$dir/gtest-build" >/dev/null
fi
stage_done gtest

# The library at the optimisation it ships with (the NEON kernels are
# checked as they run on a device); no debug information, which nothing
# under qemu reads (a failing case is named in ctest's output). The test code
# as the plain build has it. Unity batches and precompiled headers as in
# the plain build. The benchmarks and the example host are not run here.
# Emulated, the tests of the engine, its protocol clients and the whole
# conversations (the engine, dialog_* and conversation_e2e groups) took two
# thirds of the stage's emulated CPU (690 of 1,070 s) and a sixth of its
# build, for code whose results do not depend on the machine (state machines,
# JSON, timers, the threads' order, which qemu runs with the host's memory
# order anyway); they run natively in the plain, ASan and TSan passes. What
# arm64 can change (the kernels, the codecs, the canceller, the detector, the
# spotter, buffers, parsers, the transport) keeps all its tests here, and the
# examples hold whole conversations through the library built for arm64.
redezur_configure "$dir" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
  -DREDEZUR_AARCH64_SYSROOT="$sysroot" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -DNDEBUG" \
  "-DREDEZUR_TEST_CODE_FLAGS=-O0" \
  -DREDEZUR_BUILD_BENCH=OFF -DREDEZUR_BUILD_TOOLS=OFF -DREDEZUR_BUILD_EXAMPLES=ON \
  "-DREDEZUR_TEST_SKIP=^(engine|dialog_.*|dialog|conversation_e2e)$" \
  -DGTest_DIR="$gtest/lib/cmake/GTest" -DEigen3_DIR=/usr/share/eigen3/cmake
stage_done configure
cmake --build "$dir" -j "$jobs"
stage_done build
[ "$build_only" = 0 ] || exit 0

costs=$dir/Testing/Temporary/CTestCostData.txt
if [ ! -f "$costs" ]; then
  mkdir -p "$(dirname "$costs")"
  cp tests/ctest-costs.txt "$costs"
fi
# Every TLS context loads the machine's default roots, which costs half a
# second of emulated CPU for its 140 certificates: on a loaded 2-core machine
# that outlasts the protocol's 4 s connect wait. The tests trust only their
# own test CA (given as a file or a folder), so the emulated run gets an
# empty root file instead; the native pass keeps the machine's.
empty_roots=$PWD/$dir/no-default-roots.pem
: >"$empty_roots"
export SSL_CERT_FILE=$empty_roots
# As in the plain pass, most tests wait on peers and timers: two per core.
test_jobs=${TEST_JOBS:-$((jobs * 2))}
(cd "$dir" && ctest --output-on-failure -j "$test_jobs" --timeout 900 "${ctest_args[@]}")
stage_done test
