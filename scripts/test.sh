#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test three times: an optimised build with
# debug info, an AddressSanitizer + UndefinedBehaviorSanitizer build, and a ThreadSanitizer build;
# then runs each fuzz target briefly. Any failure fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

jobs=$(nproc)

build_and_test() {
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja "$@"
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs"
}

echo "== optimised build (RelWithDebInfo)"
build_and_test build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo

echo "== sanitizer build (ASan + UBSan)"
# UBSan stops on its first report; leaks fail the run as well.
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
build_and_test build/asan -DCMAKE_BUILD_TYPE=Debug -DVESSIK_SANITIZE=ON -DVESSIK_BENCH=OFF

echo "== thread sanitizer build (TSan)"
unset ASAN_OPTIONS UBSAN_OPTIONS
# A report fails the test that caused it.
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1"
build_and_test build/tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVESSIK_SANITIZE_THREAD=ON \
  -DVESSIK_BENCH=OFF
unset TSAN_OPTIONS

echo "== fuzz targets (clang, libFuzzer)"
bash scripts/fuzz.sh
