#!/usr/bin/env bash
# Installs what is missing, configures, builds everything and runs all tests.
#   scripts/test.sh               plain build (build/)
#   scripts/test.sh --asan        AddressSanitizer + UndefinedBehaviorSanitizer (build-asan/)
#   scripts/test.sh --tsan        ThreadSanitizer (build-tsan/)
#   scripts/test.sh --fuzz-smoke  libFuzzer targets with clang, short runs (build-fuzz/)
# Extra arguments after -- go to ctest (e.g. -- -R runtime).
# REDEZUR_BUILD_TARGETS="a b" builds only those targets.
set -euo pipefail
cd "$(dirname "$0")/.."

mode=plain
ctest_args=()
while [ $# -gt 0 ]; do
  case "$1" in
    --asan) mode=asan ;;
    --tsan) mode=tsan ;;
    --fuzz-smoke) mode=fuzz ;;
    --) shift; ctest_args=("$@"); break ;;
    *) echo "usage: $0 [--asan|--tsan|--fuzz-smoke] [-- ctest args]" >&2; exit 2 ;;
  esac
  shift
done

bash scripts/install-deps.sh

jobs=$(nproc)
cmake_args=(-G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo)
case "$mode" in
  plain) dir=build ;;
  asan)  dir=build-asan; cmake_args+=(-DREDEZUR_SANITIZE=address -DREDEZUR_BUILD_BENCH=OFF) ;;
  tsan)  dir=build-tsan; cmake_args+=(-DREDEZUR_SANITIZE=thread -DREDEZUR_BUILD_BENCH=OFF) ;;
  fuzz)  dir=build-fuzz; cmake_args+=(-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
                                      -DREDEZUR_BUILD_FUZZ=ON -DREDEZUR_BUILD_TESTS=OFF
                                      -DREDEZUR_BUILD_BENCH=OFF) ;;
esac

cmake -S . -B "$dir" "${cmake_args[@]}" >/dev/null
cmake --build "$dir" -j "$jobs" ${REDEZUR_BUILD_TARGETS:+--target $REDEZUR_BUILD_TARGETS}

if [ "$mode" = fuzz ]; then
  exec bash scripts/fuzz-smoke.sh "$dir"
fi

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
cd "$dir"
ctest --output-on-failure -j "$jobs" --timeout 600 "${ctest_args[@]}"
