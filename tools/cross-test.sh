#!/usr/bin/env bash
# Cross-builds Ostrel, its tests and the simulated card for ARM and runs the
# whole test suite under qemu-user.
#   tools/cross-test.sh                  both targets, in build-aarch64/ and build-armhf/
#   tools/cross-test.sh --arch armhf     one target (aarch64 or armhf)
#   tools/cross-test.sh --no-bench       skip building the benchmarks
# Extra arguments after -- go to ctest (for example -L unit).
set -euo pipefail
cd "$(dirname "$0")/.."

arches=()
bench=ON
while [ $# -gt 0 ]; do
  case "$1" in
    --arch)
      case "${2:-}" in
        aarch64|armhf) arches+=("$2") ;;
        all) arches+=(aarch64 armhf) ;;
        *) echo "unknown target '${2:-}': aarch64, armhf or all" >&2; exit 2 ;;
      esac
      shift 2 ;;
    --no-bench) bench=OFF; shift ;;
    --) shift; break ;;
    *) echo "usage: $0 [--arch aarch64|armhf|all]... [--no-bench] [-- ctest arguments]" >&2; exit 2 ;;
  esac
done
if [ ${#arches[@]} -eq 0 ]; then
  arches=(aarch64 armhf)
fi

bash tools/install-deps.sh --cross

jobs=$(nproc)
# Tests that run audio in real time may relax their limits under emulation.
export OSTREL_SLOW_TARGET=1

status=0
for arch in "${arches[@]}"; do
  case "$arch" in
    aarch64) triplet=aarch64-linux-gnu ;;
    armhf) triplet=arm-linux-gnueabihf ;;
  esac
  build_dir=build-$arch
  echo "== $arch: configure and build in $build_dir"
  start=$SECONDS
  cmake -S . -B "$build_dir" \
    -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchains/$triplet.cmake" \
    -DOSTREL_BUILD_BENCH="$bench" >/dev/null
  cmake --build "$build_dir" -j "$jobs"
  echo "== $arch: built in $((SECONDS - start)) s; test suite under qemu"
  start=$SECONDS
  # The exports check reads the library with the target's nm. Emulation adds
  # jitter to the real-time tests: what fails is run again, one at a time, up
  # to twice, and named, so a test that only passes on a retry stays visible.
  if ! NM=$triplet-nm ctest --test-dir "$build_dir" --output-on-failure --timeout 600 -j "$jobs" "$@"; then
    failed_first=$(sed -e 's/^[0-9]*://' "$build_dir/Testing/Temporary/LastTestsFailed.log" | tr '\n' ' ')
    passed=0
    for retry in 1 2; do
      echo "== $arch: retry $retry of the failed tests, one at a time"
      if NM=$triplet-nm ctest --test-dir "$build_dir" --output-on-failure --timeout 600 --rerun-failed "$@"; then
        passed=1
        break
      fi
    done
    names=$(sed -e 's/^[0-9]*://' "$build_dir/Testing/Temporary/LastTestsFailed.log" 2>/dev/null | tr '\n' ' ')
    if [ "$passed" -eq 1 ]; then
      echo "== $arch: passed only on a retry under emulation: $failed_first"
    else
      echo "== $arch: FAILED on every try: $names"
      status=1
    fi
  fi
  echo "== $arch: tests ran in $((SECONDS - start)) s"
done
exit $status
