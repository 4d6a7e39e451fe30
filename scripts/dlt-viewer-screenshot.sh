#!/usr/bin/env bash
# Takes the screenshot of dlt-viewer showing the demo file with the qel logging plugin, for
# the documentation: the real viewer under Xvfb, in a private HOME with the plugin loaded from
# the build tree and the demo's descriptor set configured.
#
# usage: scripts/dlt-viewer-screenshot.sh [OUT.png]   (default docs/dlt-viewer-plugin.png)
# The demo file is the one `make demo` writes (BUILD/demo/demo.dlt, BUILD from QEL_BUILD,
# default build); the script runs scripts/demo.sh when it is missing.
# Needs xvfb (xvfb-run), xauth, x11-apps (xwd), netpbm and xdotool.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/.." && pwd)
# shellcheck source=scripts/dlt-viewer-home.sh
. "$here/dlt-viewer-home.sh"

fail() {
    echo "dlt-viewer-screenshot: $*" >&2
    exit 1
}

build="$root/${QEL_BUILD:-build}"
output=$(realpath -m "${1:-$root/docs/dlt-viewer-plugin.png}")
plugin="$build/tools/qel-dlt-viewer-plugin/libqeldltviewerplugin.so"
demo="$build/demo/demo.dlt"
descriptors="$build/demo/DemoStatus.desc"

for tool in dlt-viewer xvfb-run xauth xwd xwdtopnm pnmquant pnmtopng xdotool; do
    command -v "$tool" >/dev/null || fail "$tool is missing (scripts/deps.sh installs it)"
done
[ -f "$plugin" ] || fail "no plugin at $plugin; run 'make build' first"
if [ ! -f "$demo" ] || [ ! -f "$descriptors" ]; then
    (cd "$root" && scripts/demo.sh "${QEL_BUILD:-build}" > /dev/null) || fail "make demo failed"
fi

home=$(mktemp -d "${TMPDIR:-/tmp}/qel-dlt-viewer-shot.XXXXXX")
trap 'rm -rf "$home"' EXIT
# Mode 2: enabled, with the plugin's panel shown.
cp "$descriptors" "$home/DemoStatus.desc"
make_viewer_home "$home" "$plugin" 2 "$home/DemoStatus.desc"
ln -s "$demo" "$home/demo.dlt"

# Runs inside the X server: starts the viewer, arranges it, takes the picture. The places
# clicked are those of dlt-viewer 2.23's main window at this screen size.
cat > "$home/shoot.sh" <<'EOF'
set -euo pipefail
home=$1
output=$2
dlt-viewer -s -l "$home/demo.dlt" > "$home/viewer.log" 2>&1 &
viewer=$!
trap 'kill $viewer 2>/dev/null || true; wait $viewer 2>/dev/null || true' EXIT
window=$(timeout 30 xdotool search --sync --name "DLT Viewer" | head -n 1)
[ -n "$window" ] || { echo "dlt-viewer-screenshot: no viewer window" >&2; exit 1; }
xdotool windowmove "$window" 0 0 windowsize "$window" 1600 900
sleep 2
click() { xdotool mousemove "$1" "$2" click --repeat "${3:-1}" 1; sleep 0.5; }
click 1592 646   # close the empty search results
click 744 73 2   # fit the context column to the names
click 702 73 2   # and the application column
click 175 521    # the project panel's Plugin tab: the plugin is loaded and enabled
click 66 489     # the list of plugins, scrolled to the last: this one
xdotool key End
click 900 789    # the protobuf record: the plugin's panel shows it in full
xdotool mousemove 1590 890
sleep 1
# 128 colours keep the text as it is at a fifth of the size.
xwd -root -silent | xwdtopnm 2>/dev/null | pnmquant 128 2>/dev/null |
    pnmtopng -compression 9 > "$output"
EOF

in_viewer_home "$home" timeout 120 xvfb-run -a -s "-screen 0 1600x900x24 -nolisten tcp" \
    bash "$home/shoot.sh" "$home" "$home/shot.png" ||
    fail "the screenshot failed; $(tail -n 5 "$home/viewer.log" 2>/dev/null || true)"
mkdir -p "$(dirname "$output")"
mv -f "$home/shot.png" "$output"
echo "dlt-viewer-screenshot: $output"
