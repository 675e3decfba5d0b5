#!/usr/bin/env bash
# Builds every fuzz target: the source tree configured with clang and VEK_FUZZ=ON in a build folder of
# its own. VEK_JOBS sets the number of build jobs (default: the number of processors).
# Usage: build_fuzz.sh <source tree> <build dir> [compiler launcher]
set -euo pipefail
src=$1 build=$2 launcher=${3:-}
jobs=${VEK_JOBS:-$(nproc 2>/dev/null || echo 2)}
args=(-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo
      -DVEK_FUZZ=ON -DBUILD_TESTING=OFF)
[ -n "$launcher" ] && args+=(-DCMAKE_C_COMPILER_LAUNCHER="$launcher" -DCMAKE_CXX_COMPILER_LAUNCHER="$launcher")
cmake -S "$src" -B "$build" "${args[@]}" >/dev/null
cmake --build "$build" --target fuzz_all -j"$jobs" >/dev/null
