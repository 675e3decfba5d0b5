#!/usr/bin/env bash
# Builds the cashiers.csv fuzz target with clang in its own build folder and runs it for a bounded time.
# Usage: run_fuzz.sh <source dir of this folder> <build dir> <seconds>
set -euo pipefail
src=$1 build=$2 secs=${3:-30}
cmake -S "$src" -B "$build" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j2 >/dev/null
mkdir -p "$build/corpus"
printf '\xEF\xBB\xBFA|B|C\r\nD||\r\nE|F|G\r\n' >"$build/corpus/seed1"
printf '\xEF\xBB\xBF\xEF\xBB\xBFA\rB\nC\r\n\r\n\xff\xfe|x' >"$build/corpus/seed2"
cd "$build"
./fuzz_cashiers_csv -max_total_time="$secs" -max_len=4096 -rss_limit_mb=2048 corpus
