#!/usr/bin/env bash
# Builds the PNG reader's fuzz target and runs it for SECONDS seconds (default 60) on JOBS
# parallel workers (default 1), starting from the seed corpus. New inputs go to a scratch corpus
# in the build folder, never into the repository; crashing inputs land in build-fuzz/artifacts/.
#   tests/io/fuzz/run.sh [SECONDS] [JOBS]
set -euo pipefail
seconds="${1:-60}"
jobs="${2:-1}"
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../../.." && pwd)"
build="${FUZZ_BUILD_DIR:-$root/build-fuzz}"

cmake -S "$here" -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build "$build"
mkdir -p "$build/corpus" "$build/artifacts"
cp -n "$here"/corpus/* "$build/corpus/"

# The inputs go through a file: keep it in memory where /dev/shm exists.
if [ -z "${TMPDIR:-}" ] && [ -d /dev/shm ]; then export TMPDIR=/dev/shm; fi
# libpng is the system's uninstrumented library, so coverage is seen only in the module's own
# code; -keep_seed keeps every seed (each colour type and depth) in the corpus regardless.
args=(-max_total_time="$seconds" -keep_seed=1 -dict="$here/png.dict"
      -artifact_prefix="$build/artifacts/" -print_final_stats=1 "$build/corpus")
if [ "$jobs" -gt 1 ]; then
  args=(-fork="$jobs" "${args[@]}")
fi
"$build/io_png_read_fuzzer" "${args[@]}"
