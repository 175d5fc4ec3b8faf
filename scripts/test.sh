#!/usr/bin/env bash
# Installs what is missing, configures, builds everything and runs all tests.
#   scripts/test.sh               plain build (build/)
#   scripts/test.sh --asan        AddressSanitizer + UndefinedBehaviorSanitizer (build-asan/)
#   scripts/test.sh --tsan        ThreadSanitizer over the threaded layers (build-tsan/)
#   scripts/test.sh --fuzz-smoke  libFuzzer targets, short runs (built with the ASan pass, build-asan/)
#   scripts/test.sh ... --build-only   configure and build, run nothing
# Extra arguments after -- go to ctest (e.g. -- -R runtime). JOBS caps the
# compile jobs (default: the cores), TEST_JOBS the tests at a time (2 per job).
# Each stage prints its wall and CPU time (scripts/stage-time.sh).
set -euo pipefail
cd "$(dirname "$0")/.."

mode=plain
build_only=0
ctest_args=()
while [ $# -gt 0 ]; do
  case "$1" in
    --asan) mode=asan ;;
    --tsan) mode=tsan ;;
    --fuzz-smoke) mode=fuzz ;;
    --build-only) build_only=1 ;;
    --) shift; ctest_args=("$@"); break ;;
    *) echo "usage: $0 [--asan|--tsan|--fuzz-smoke] [--build-only] [-- ctest args]" >&2; exit 2 ;;
  esac
  shift
done

stage_mode=$mode
source scripts/stage-time.sh

source scripts/configure.sh

cmake_args=()
# The plain build is the top-level defaults. Sanitizer builds: -O1 and line
# tables are enough for their reports, and the library and its tests are all
# they build (the test code stays at the default -O0: instrumented at -O1,
# the large test bodies cost three times as much).
san_flags=(-DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG"
           -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG"
           -DREDEZUR_BUILD_BENCH=OFF -DREDEZUR_BUILD_TOOLS=OFF)
# The sanitizer passes compile with clang, a quarter faster than g++ here;
# the plain build keeps the system compiler.
clang_args=(-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++)
# ASan+UBSan and the fuzz targets share one build: the libraries carry the
# fuzzers' coverage too, so the fuzz smoke compiles nothing of its own.
# UBSan's null and alignment checks on every pointer use of the -O0 test
# code cost a third of the build; the library keeps every check.
asan_args=("${clang_args[@]}" -DREDEZUR_SANITIZE=address
           -DREDEZUR_BUILD_FUZZ=ON "${san_flags[@]}"
           "-DREDEZUR_TEST_CODE_FLAGS=-O0 -g1 -fno-sanitize=null,alignment")
build_target=()
case "$mode" in
  plain) dir=build ;;
  asan)  dir=build-asan; cmake_args+=("${asan_args[@]}") ;;
  tsan)  dir=build-tsan; cmake_args+=("${clang_args[@]}" -DREDEZUR_SANITIZE=thread "${san_flags[@]}")
         build_target=(--target redezur_threaded_tests)
         # the threaded pattern of cmake/RedezurComponent.cmake
         ctest_args=(-L '^(runtime_looper|runtime_log|transport_|dialog_|engine|ec_kws$|conversation_e2e$)' "${ctest_args[@]}") ;;
  fuzz)  dir=build-asan; cmake_args+=("${asan_args[@]}")
         build_target=(--target redezur_fuzz) ;;
esac

redezur_configure "$dir" "${cmake_args[@]}"
stage_done configure
cmake --build "$dir" -j "$jobs" "${build_target[@]}"
stage_done build
[ "$build_only" = 0 ] || exit 0

if [ "$mode" = fuzz ]; then
  bash scripts/fuzz-smoke.sh "$dir"
  stage_done fuzz
  exit 0
fi

# Every TLS context loads the machine's default roots, 140 certificates that
# a sanitizer makes several times dearer to parse: on a loaded machine that
# outlasted the protocol's 4 s connect wait. The tests trust only their own
# CA, so the sanitizer passes get an empty root file; the plain pass keeps
# the machine's roots.
if [ "$mode" != plain ]; then
  empty_roots=$PWD/$dir/no-default-roots.pem
  : >"$empty_roots"
  export SSL_CERT_FILE=$empty_roots
fi
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
# ctest starts the tests that cost most first, by the times of the last run
# in this folder; a fresh folder takes the few known long ones from
# tests/ctest-costs.txt, so that none of them is started last and ends the
# stage alone.
costs=$dir/Testing/Temporary/CTestCostData.txt
if [ ! -f "$costs" ]; then
  mkdir -p "$(dirname "$costs")"
  cp tests/ctest-costs.txt "$costs"
fi
# Most tests wait on peers, sockets and timers rather than the CPU, so two
# run per core; each must hold its timing under that load.
test_jobs=${TEST_JOBS:-$((jobs * 2))}
(cd "$dir" && ctest --output-on-failure -j "$test_jobs" --timeout 600 "${ctest_args[@]}")
stage_done test
