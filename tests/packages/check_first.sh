#!/usr/bin/env bash
# Runs a build of examples/first in an empty directory, as the README has a newcomer run it, and
# reads the DLT file it writes back with dlt-convert and qel-dlt-decode.
#
# check_first.sh PROGRAM QEL_DLT_DECODE DIR
set -uo pipefail
PROGRAM=$1 DECODE=$2 DIR=$3
rm -rf "$DIR" && mkdir -p "$DIR" && cd "$DIR" || exit 1
failures=0
fail() {
    echo "FAIL ($PROGRAM): $*"
    failures=$((failures + 1))
}

"$PROGRAM" >stdout.txt 2>stderr.txt
status=$?
[ "$status" -eq 0 ] || fail "exits with $status: $(cat stderr.txt)"
[ -s first.dlt ] || { fail "wrote no first.dlt"; exit 1; }

TZ=UTC dlt-convert -a first.dlt >convert.txt 2>&1 || fail "dlt-convert -a first.dlt fails"
"$DECODE" first.dlt >decode.txt 2>decode.err || fail "qel-dlt-decode first.dlt fails"
# file, pattern: what a reader of first.dlt must find in it.
expected=(
    "convert.txt|ECU1 FRST [^ ]+ log warn V 3 \[disk usage at 91% "
    "convert.txt|ECU1 FRST [^ ]+ log debug V 3 \[hello from the first program "
    "decode.txt|ECU1 FRST first::Main warn disk usage at 91%$"
    "decode.txt|ECU1 FRST first::Main debug hello from the first program$"
    "decode.err|no problems$"
)
for entry in "${expected[@]}"; do
    file=${entry%%|*} pattern=${entry#*|}
    grep -q -E -- "$pattern" "$file" || fail "$file lacks /$pattern/:"$'\n'"$(cat "$file")"
done
[ "$failures" -eq 0 ]
