#!/usr/bin/env bash
# The main job: log through the library with the qel-log tool and the qel-demo example program
# into DLT files and show them with dlt-convert.
set -euo pipefail
BUILD=${1:-build}
OUT="$BUILD/demo"
QEL_LOG="$BUILD/tools/qel-log/qel-log"
QEL_DEMO="$BUILD/examples/demo/qel-demo"
QEL_DECODE="$BUILD/tools/qel-dlt-decode/qel-dlt-decode"

for tool in "$QEL_LOG" "$QEL_DEMO"; do
    [ -x "$tool" ] || { echo "demo: $tool is missing; run 'make build' first" >&2; exit 1; }
done
command -v dlt-convert >/dev/null || { echo "demo: dlt-convert is missing (package dlt-tools)" >&2; exit 1; }

if [ -x "$BUILD/examples/version/qel-version-example" ]; then
    echo "== version of the library"
    "$BUILD/examples/version/qel-version-example"
fi

rm -rf "$OUT"
mkdir -p "$OUT"

echo "== qel-log: arguments, standard input, repetition"
"$QEL_LOG" --output "file:$OUT/1-args.dlt" --app SHEL --context demo::script --level warn \
    "backup finished with 2 warnings" "disk usage at 91%"
printf 'line one from a pipe\nline two from a pipe\n' |
    "$QEL_LOG" --output "file:$OUT/2-stdin.dlt" --app SHEL --context demo::pipe
"$QEL_LOG" --output "file:$OUT/3-count.dlt" --app SHEL --level error --count 3 "repeated record"

echo "== qel-demo: five levels, a limited record, a protobuf record, a KPI measurement (echo)"
"$QEL_DEMO" "$OUT/4-demo.dlt"

# DLT files with storage headers can simply be concatenated.
cat "$OUT"/[1-4]-*.dlt > "$OUT/demo.dlt"
echo "== TZ=UTC dlt-convert -a $OUT/demo.dlt"
TZ=UTC dlt-convert -a "$OUT/demo.dlt"

# The same file as the library's own reader shows it: context names instead of ids, no tender
# hex, the protobuf records decoded (the demo's own type through its descriptor set).
if [ -x "$QEL_DECODE" ] && command -v protoc >/dev/null; then
    protoc --descriptor_set_out="$OUT/DemoStatus.desc" -I examples/demo examples/demo/DemoStatus.proto
    echo "== qel-dlt-decode --descriptors $OUT/DemoStatus.desc $OUT/demo.dlt"
    "$QEL_DECODE" --descriptors "$OUT/DemoStatus.desc" "$OUT/demo.dlt"
fi
