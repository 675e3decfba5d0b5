#!/usr/bin/env bash
# Builds the SNMP trap fuzz target with clang in its own build folder and runs it for a bounded time,
# seeded with datagrams that snmptrap and snmpget sent.
# Usage: run_fuzz.sh <source dir of this folder> <build dir> <seconds>
set -euo pipefail
src=$1 build=$2 secs=${3:-30}
cmake -S "$src" -B "$build" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j3 >/dev/null
mkdir -p "$build/corpus"
cp "$src"/seeds/* "$build/corpus/"
cd "$build"
QT_QPA_PLATFORM=offscreen ./fuzz_snmp_traps -max_total_time="$secs" -max_len=1500 -rss_limit_mb=2048 corpus
