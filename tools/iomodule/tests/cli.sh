#!/bin/sh
# iomodule's command line: --help prints the usage and ends; a wrong option is refused.
bin=$1
fail() { echo "FAIL: $*"; exit 1; }

out=$(timeout 10 "$bin" --help) || fail "--help ended with $?"
echo "$out" | grep -q '^usage: iomodule ' || fail "--help printed: $out"
out=$(timeout 10 "$bin" -h) || fail "-h ended with $?"
echo "$out" | grep -q '^usage: iomodule ' || fail "-h printed: $out"

for args in "--bogus" "--port" "--host 127.0.0.1 --colour red"; do
    # shellcheck disable=SC2086
    err=$(timeout 10 "$bin" $args 2>&1 >/dev/null)
    rc=$?
    [ "$rc" = 2 ] || fail "'$args' ended with $rc"
    echo "$err" | grep -q '^iomodule: ' || fail "'$args' said: $err"
    echo "$err" | grep -q '^usage: iomodule ' || fail "'$args' gave no usage: $err"
done
echo ok
