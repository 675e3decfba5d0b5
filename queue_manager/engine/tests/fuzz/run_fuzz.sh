#!/usr/bin/env bash
# Builds the fuzz target with clang in its own build folder and runs it for a bounded time.
# Usage: run_fuzz.sh <source dir of this folder> <build dir> <seconds>
set -euo pipefail
src=$1 build=$2 secs=${3:-30}
cmake -S "$src" -B "$build" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j4 >/dev/null
mkdir -p "$build/corpus"
printf 'A|i\r\nA|o\r\nB|o*\r\nB|i*\r\ncheck|o\r\nA|0*\r\nA|1*\r\n' >"$build/corpus/seed1"
cd "$build"
QT_QPA_PLATFORM=offscreen ./fuzz_desk_lines -max_total_time="$secs" -max_len=20000 -rss_limit_mb=2048 corpus
