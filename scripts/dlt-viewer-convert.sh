#!/usr/bin/env bash
# Shows what dlt-viewer shows of a DLT file with the qel logging plugin: runs the real viewer
# headless (its -s -u -c conversion to UTF-8 text) with the plugin loaded from the build tree,
# in a private HOME that is made for the run and removed after it.
#
# usage: scripts/dlt-viewer-convert.sh [--plugin FILE] [--descriptors FILE]... [--without-plugin]
#            IN.dlt OUT.txt
#   --plugin FILE       the plugin module (default: $QEL_BUILD/tools/qel-dlt-viewer-plugin/
#                       libqeldltviewerplugin.so, QEL_BUILD defaulting to build)
#   --descriptors FILE  a descriptor set of application types (repeatable)
#   --without-plugin    the viewer as it is, for comparison
# Environment: QEL_VIEWER_TIMEOUT, seconds the viewer may take (default 300).
# Exit status: 0 converted; 1 the conversion failed (no viewer, an input that cannot be read,
# the viewer failed, crashed before its export was done, timed out, did not load the plugin or
# wrote nothing); 2 bad usage. A crash after the export (the viewer's known exit fault) is tried
# again, and after the last try the export stands.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=scripts/dlt-viewer-home.sh
. "$here/dlt-viewer-home.sh"

usage() {
    sed -n '6,11s/^# \{0,1\}//p' "${BASH_SOURCE[0]}" >&2
    exit 2
}
fail() {
    echo "dlt-viewer-convert: $*" >&2
    exit 1
}

plugin="$here/../${QEL_BUILD:-build}/tools/qel-dlt-viewer-plugin/libqeldltviewerplugin.so"
with_plugin=1
descriptors=()
while [ $# -gt 0 ]; do
    case $1 in
        --plugin) [ $# -ge 2 ] || usage; plugin=$2; shift 2 ;;
        --descriptors) [ $# -ge 2 ] || usage; descriptors+=("$2"); shift 2 ;;
        --without-plugin) with_plugin=0; shift ;;
        --) shift; break ;;
        -*) usage ;;
        *) break ;;
    esac
done
[ $# -eq 2 ] || usage
input=$1
output=$2

command -v dlt-viewer >/dev/null || fail "dlt-viewer is not installed (package dlt-viewer)"
[ -f "$input" ] && [ -r "$input" ] || fail "cannot read $input"
if [ $with_plugin -eq 1 ]; then
    [ -f "$plugin" ] || fail "no plugin at $plugin (build it first, or name it with --plugin)"
else
    plugin=
fi
for set in ${descriptors[@]+"${descriptors[@]}"}; do
    [ -r "$set" ] || fail "cannot read $set"
done

home=$(mktemp -d "${TMPDIR:-/tmp}/qel-dlt-viewer.XXXXXX")
trap 'rm -rf "$home"' EXIT
make_viewer_home "$home" "$plugin" 1 ${descriptors[@]+"${descriptors[@]}"}
# The viewer takes only names ending in .dlt.
ln -s "$(realpath "$input")" "$home/input.dlt"

# dlt-viewer 2.23 sometimes crashes while it exits, after the conversion is written: its file
# explorer still scans directories in a thread of its own while the process ends. Such a run is
# repeated; a crash before the conversion was written is a failure at once.
attempts=3
for attempt in $(seq 1 $attempts); do
    rm -f "$home/output.txt"
    status=0
    in_viewer_home "$home" env QT_QPA_PLATFORM=offscreen \
        timeout -k 10 "${QEL_VIEWER_TIMEOUT:-300}" dlt-viewer -s -u -c "$home/input.dlt" \
        "$home/output.txt" > "$home/viewer.log" 2>&1 < /dev/null || status=$?
    converted=0
    grep -q "DLT export .* done" "$home/viewer.log" && [ -f "$home/output.txt" ] && converted=1
    if [ $status -gt 128 ] && [ $status -ne 137 ] && [ $converted -eq 1 ]; then
        if [ "$attempt" -lt $attempts ]; then
            echo "dlt-viewer-convert: dlt-viewer crashed while exiting (signal $((status - 128)))" \
                "after converting; converting again" >&2
            continue
        fi
        # The export was complete before the crash (the viewer said so): it stands.
        echo "dlt-viewer-convert: dlt-viewer crashed while exiting (signal $((status - 128)))" \
            "$attempts times, each time after its export was done; the last export is kept" >&2
        status=0
    fi
    break
done

why=
if [ $status -eq 124 ]; then
    why="dlt-viewer took longer than ${QEL_VIEWER_TIMEOUT:-300} s"
elif [ $status -gt 128 ]; then
    why="dlt-viewer was killed by signal $((status - 128))"
elif [ $status -ne 0 ]; then
    why="dlt-viewer failed (exit status $status)"
elif [ -n "$plugin" ] && ! grep -q "Loading plugin \"$QEL_VIEWER_PLUGIN_NAME\"" "$home/viewer.log"; then
    why="dlt-viewer did not load the plugin $plugin"
elif [ $converted -eq 0 ]; then
    why="dlt-viewer wrote no conversion"
fi
if [ -n "$why" ]; then
    echo "dlt-viewer-convert: $why; the end of its output:" >&2
    grep -v -E '(Indexed|Create index file|Exported):' "$home/viewer.log" | tail -n 20 >&2 || true
    exit 1
fi
mv -f "$home/output.txt" "$output" || fail "cannot write $output"
