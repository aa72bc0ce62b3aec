#!/usr/bin/env bash
# Builds the libFuzzer targets with clang, AddressSanitizer and UndefinedBehaviorSanitizer,
# writes their seeds and runs each for a bounded time. A crash, a leak, a timeout or running out
# of memory fails the run through libFuzzer's own exit code; the input is kept under
# build/fuzz/artifacts/ and belongs in fuzz/corpus/<target>/ once fixed.
set -euo pipefail
cd "$(dirname "$0")/.."

dir=build/fuzz
seconds=${VESSIK_FUZZ_SECONDS:-30}
targets=(wire props xml form udp)
# Every library gets coverage and both sanitizers; only the targets link libFuzzer's main.
flags="-O1 -g -fno-omit-frame-pointer -fsanitize=fuzzer-no-link,address,undefined"
flags+=" -fno-sanitize-recover=undefined"

CC=clang CXX=clang++ cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE= -DVESSIK_FUZZ=ON \
  -DVESSIK_BENCH=OFF -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined"
cmake --build "$dir" -j "$(nproc)" --target fuzz_seeds "${targets[@]/%/_fuzzer}"

export ASAN_OPTIONS=detect_leaks=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1

# Fresh seeds from the code itself each run; the fuzzer adds what it finds to the same folders.
rm -rf "$dir/corpus"
"$dir/fuzz/fuzz_seeds" "$dir/corpus"
mkdir -p "$dir/artifacts"

for target in "${targets[@]}"; do
  echo "== fuzzing ${target} for ${seconds} s"
  corpora=("$dir/corpus/$target")
  # Inputs that once crashed a target, replayed before it fuzzes.
  if [[ -d fuzz/corpus/$target ]]; then corpora+=("fuzz/corpus/$target"); fi
  "$dir/fuzz/${target}_fuzzer" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 \
    -print_final_stats=1 -artifact_prefix="$dir/artifacts/${target}-" "${corpora[@]}"
done
