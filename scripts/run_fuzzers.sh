#!/usr/bin/env bash
# Long fuzzing runs: builds the libFuzzer targets with clang in build/fuzz
# and runs each for a while from its seeds.
#   scripts/run_fuzzers.sh [seconds per target] [target ...]
# Each target starts from fuzz/seeds/<target>/ and keeps what it finds in
# build/fuzz/corpus/<target>/ (the seeds stay as they are). A crashing input
# is written to build/fuzz/crashes/; add it to the target's seeds once the
# fault is mended, so that ./test replays it from then on.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/setup.sh
install_missing clang

seconds=${1:-60}
shift || true
CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DPHONE_FUZZ=ON -DPHONE_TESTS=OFF >/dev/null
ninja -C build/fuzz
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
    for source in fuzz/fuzz_*.cpp; do targets+=("$(basename "$source" .cpp)"); done
fi
mkdir -p build/fuzz/crashes
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
status=0
for target in "${targets[@]}"; do
    mkdir -p "build/fuzz/corpus/$target"
    echo "== $target, ${seconds} s"
    build/fuzz/fuzz/"$target" -max_total_time="$seconds" -print_final_stats=1 \
        -artifact_prefix="build/fuzz/crashes/$target-" "build/fuzz/corpus/$target" "fuzz/seeds/$target" ||
        status=1
done
exit $status
