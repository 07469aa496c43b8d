#!/usr/bin/env bash
# Installs what is missing, builds Ostrel and runs its whole test suite.
#   tools/run-tests.sh                       plain build in build/
#   tools/run-tests.sh --sanitize thread     build in build-thread/ with TSan
#   tools/run-tests.sh --sanitize address,undefined
# Extra arguments after -- go to ctest (for example -L unit).
set -euo pipefail
cd "$(dirname "$0")/.."

sanitize=""
while [ $# -gt 0 ]; do
  case "$1" in
    --sanitize) sanitize=$2; shift 2 ;;
    --) shift; break ;;
    *) echo "usage: $0 [--sanitize LIST] [-- ctest arguments]" >&2; exit 2 ;;
  esac
done

bash tools/install-deps.sh

build_dir=build
bench=ON
if [ -n "$sanitize" ]; then
  build_dir="build-${sanitize//,/-}"
  # Benchmarks measure the plain build; sanitizers would only skew them.
  bench=OFF
fi
jobs=$(nproc)

cmake -S . -B "$build_dir" -DOSTREL_SANITIZE="$sanitize" -DOSTREL_BUILD_BENCH="$bench" >/dev/null
cmake --build "$build_dir" -j "$jobs"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
# A test on the simulated card runs on the machine's real-time pace, which
# sanitizers slow several times over and a loaded machine disturbs (the
# clock-following runs judge a settled correction to within 10 %): a test
# that fails gets one more try (ctest names it), one that fails twice fails.
retry=(--repeat until-pass:2)
# One test per core. The slow tests, which wait on a card's real-time pace,
# share three locks (tests/CMakeLists.txt), so at most three of them run at
# a time and none beside a test that loads every core.
scheduling=(-j "$jobs")
# Under TSan every thread computes several times over; many such tests at
# once starve the real-time card tests, so at most four run at a time.
if [ "$sanitize" = thread ] && [ "$jobs" -gt 4 ]; then
  scheduling=(-j 4)
fi
ctest --test-dir "$build_dir" --output-on-failure --timeout 600 "${scheduling[@]}" "${retry[@]}" "$@"
