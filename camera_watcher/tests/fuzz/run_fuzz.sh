#!/usr/bin/env bash
# Builds one fuzz target with clang in its own build folder and runs it for a bounded time.
# Usage: run_fuzz.sh <source dir of this folder> <build dir> <target> <seconds>
set -euo pipefail
src=$1 build=$2 target=$3 secs=${4:-20}
cmake -S "$src" -B "$build" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target "$target" -j3 >/dev/null
mkdir -p "$build/corpus-$target"
corpus=$(cd "$build/corpus-$target" && pwd)
case $target in
  fuzz_jpeg_splitter)
    printf '\x03--frame\r\n\r\n\xff\xd8\x01\x02\xff\xd9\r\n--frame\r\n\xff\xd8\xff\xe1\x00\x06\xff\xd9\x00\x00\xff\xd9' >"$corpus/seed1" ;;
  fuzz_area_file)
    printf '\xa1\x86\x01\x00\x02\x00\x00\x00\x02\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x01\x00\x00\x00\x01\x00\x00\x00\x00\x40\x00\x00\x00\x80\x00\x00\x00' >"$corpus/seed1" ;;
  fuzz_jpeg_decode)
    # A small picture written by the JPEG library's own tools when present; the fuzzer builds on it.
    if command -v convert >/dev/null 2>&1; then convert -size 24x16 gradient:red-blue "$corpus/seed1.jpg" 2>/dev/null || true; fi ;;
esac
cd "$build"
QT_QPA_PLATFORM=offscreen "./$target" -max_total_time="$secs" -max_len=70000 -rss_limit_mb=2048 -malloc_limit_mb=700 "$corpus"
