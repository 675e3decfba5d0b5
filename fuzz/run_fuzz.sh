#!/usr/bin/env bash
# Runs one fuzz target that build_fuzz.sh built, for a bounded time, from a corpus seeded per target.
# Usage: run_fuzz.sh <fuzz build dir> <target> <seconds>
set -euo pipefail
build=$(cd "$1" && pwd) target=$2 secs=${3:-30}
top=$(cd "$(dirname "$0")/.." && pwd)
corpus="$build/corpus-$target"
mkdir -p "$corpus"
limits=(-rss_limit_mb=2048)
case $target in
  fuzz_cashiers_csv)
    printf '\xEF\xBB\xBFA|B|C\r\nD||\r\nE|F|G\r\n' >"$corpus/seed1"
    printf '\xEF\xBB\xBF\xEF\xBB\xBFA\rB\nC\r\n\r\n\xff\xfe|x' >"$corpus/seed2"
    limits+=(-max_len=4096) ;;
  fuzz_jpeg_splitter)
    printf '\x03--frame\r\n\r\n\xff\xd8\x01\x02\xff\xd9\r\n--frame\r\n\xff\xd8\xff\xe1\x00\x06\xff\xd9\x00\x00\xff\xd9' >"$corpus/seed1"
    limits+=(-max_len=70000 -malloc_limit_mb=700) ;;
  fuzz_area_file)
    printf '\xa1\x86\x01\x00\x02\x00\x00\x00\x02\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x01\x00\x00\x00\x01\x00\x00\x00\x00\x40\x00\x00\x00\x80\x00\x00\x00' >"$corpus/seed1"
    limits+=(-max_len=70000 -malloc_limit_mb=700) ;;
  fuzz_jpeg_decode)
    # A small picture written by convert when present; the fuzzer builds on it.
    if command -v convert >/dev/null 2>&1; then convert -size 24x16 gradient:red-blue "$corpus/seed1.jpg" 2>/dev/null || true; fi
    limits+=(-max_len=70000 -malloc_limit_mb=700) ;;
  fuzz_desk_lines)
    printf 'A|i\r\nA|o\r\nB|o*\r\nB|i*\r\ncheck|o\r\nA|0*\r\nA|1*\r\n' >"$corpus/seed1"
    limits+=(-max_len=20000) ;;
  fuzz_snmp_traps)
    # Datagrams that snmptrap and snmpget sent.
    cp "$top"/queue_manager/engine/tests/fuzz_traps/seeds/* "$corpus/"
    limits+=(-max_len=1500) ;;
  *) echo "run_fuzz.sh: unknown target $target" >&2; exit 2 ;;
esac
cd "$build"
QT_QPA_PLATFORM=offscreen "bin/$target" -max_total_time="$secs" "${limits[@]}" "$corpus"
