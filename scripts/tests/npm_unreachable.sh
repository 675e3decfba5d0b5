#!/usr/bin/env bash
# install-deps on a copy of the page's package files with npm's registry out of reach: for ./run it
# says so in one "run:" line naming the build's package only; for ./test it names every package.
set -euo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/scripts" "$work/web_dashboard/page"
cp "$src/scripts/install-deps" "$work/scripts/"
cp "$src/web_dashboard/page/package.json" "$src/web_dashboard/page/package-lock.json" "$work/web_dashboard/page/"
# A port nothing listens on, an empty cache, no retries.
export npm_config_registry=http://127.0.0.1:9/ npm_config_cache="$work/cache" npm_config_fetch_retries=0
export npm_config_fetch_timeout=10000 npm_config_offline=false npm_config_prefer_offline=false
fail=0
check() { # mode, expected prefix, must name, must not name
  local out rc=0
  out=$("$work/scripts/install-deps" $1 2>&1 >/dev/null) || rc=$?
  if [ "$rc" = 0 ]; then echo "FAIL ($1): install-deps succeeded without the registry"; fail=1; return; fi
  if [ "$(printf '%s\n' "$out" | wc -l)" != 1 ]; then echo "FAIL ($1): not one line:"; printf '%s\n' "$out"; fail=1; return; fi
  case "$out" in
    "$2: npm cannot reach its registry http://127.0.0.1:9/"*) ;;
    *) echo "FAIL ($1): $out"; fail=1; return ;;
  esac
  for n in $3; do case "$out" in *"$n"*) ;; *) echo "FAIL ($1): $n not named: $out"; fail=1 ;; esac; done
  for n in $4; do case "$out" in *"$n"*) echo "FAIL ($1): $n named: $out"; fail=1 ;; esac; done
  echo "ok ($1): $out"
}
check --run run "chart.js" "playwright-core"
check "" install-deps "chart.js playwright-core" ""
[ ! -f "$work/web_dashboard/page/node_modules/.lock.sha256" ] || { echo "FAIL: a stamp was written"; fail=1; }
exit "$fail"
