#!/usr/bin/env bash
# What `cmake --install` leaves in a prefix, checked as a packager and a user meet it: the
# binaries stripped (unless the build keeps its debug information), every tool answering
# --version and --help, and a man page per tool that lists exactly the options of its --help.
#
# check_layout.sh BUILD_DIR WORK_DIR VERSION RELEASE_TAG REVISION STRIPPED(ON|OFF) MAN(ON|OFF)
set -uo pipefail
BUILD=$1 WORK=$2 VERSION=$3 TAG=$4 REVISION=$5 STRIPPED=$6 MAN=$7
TOOLS=(qel-log qel-dlt-decode qel-cfgscramble)
failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

rm -rf "$WORK"
prefix="$WORK/prefix"
cmake --install "$BUILD" --prefix "$prefix" >"$WORK.install.log" 2>&1 || {
    cat "$WORK.install.log"
    echo "FAIL: cmake --install"
    exit 1
}

# Debug information is what makes the library twenty times its size; the build tree keeps it.
elves=("$prefix"/lib/libqel_logging_sh.so.*.*.* "${TOOLS[@]/#/$prefix/bin/}")
[ -e "$prefix/lib/dlt-viewer/plugins/libqeldltviewerplugin.so" ] &&
    elves+=("$prefix/lib/dlt-viewer/plugins/libqeldltviewerplugin.so")
for elf in "${elves[@]}"; do
    [ -e "$elf" ] || { fail "$elf is not installed"; continue; }
    sections=$(readelf -S -W "$elf" | grep -c -E ' \.(symtab|debug_info) ')
    if [ "$STRIPPED" = ON ] && [ "$sections" -ne 0 ]; then
        fail "$elf is installed with its symbol table or debug information"
    elif [ "$STRIPPED" != ON ] && [ "$sections" -eq 0 ]; then
        fail "$elf is stripped, but this build installs debug information"
    fi
done
if [ "$STRIPPED" = ON ]; then
    built=$(readlink -f "$BUILD"/qel_logging_sh/libqel_logging_sh.so)
    installed=$(readlink -f "$prefix"/lib/libqel_logging_sh.so)
    echo "library: $(stat -c %s "$built") bytes built, $(stat -c %s "$installed") installed"
fi

options() { grep -o -E -- '--[a-z][a-z-]*[a-z]' | sort -u; }
for tool in "${TOOLS[@]}"; do
    bin="$prefix/bin/$tool"
    [ -x "$bin" ] || continue
    version=$("$bin" --version 2>&1) || fail "$tool --version exits with $?"
    first=$(head -n 1 <<<"$version")
    [ "$first" = "$tool (qel logging) $VERSION" ] ||
        fail "$tool --version says '$first', not '$tool (qel logging) $VERSION'"
    grep -q -F "release tag $TAG, revision $REVISION" <<<"$version" ||
        fail "$tool --version lacks the release tag $TAG and revision $REVISION: $version"
    help=$("$bin" --help 2>&1) || fail "$tool --help exits with $?"
    [[ "$help" == "Usage: $tool "* ]] || fail "$tool --help does not start with its usage"

    [ "$MAN" = ON ] || continue
    page="$prefix/share/man/man1/$tool.1"
    [ -f "$page" ] || { fail "$tool has no man page ($page)"; continue; }
    warnings=$(MANWIDTH=80 man --warnings -E ascii -l "$page" 2>&1 >/dev/null)
    [ -z "$warnings" ] || fail "man $tool warns: $warnings"
    # One line per paragraph: no option is broken across lines.
    text=$(MANWIDTH=10000 man -E ascii -l "$page" 2>/dev/null)
    grep -q -E "^ +$tool - " <<<"$text" || fail "the man page of $tool does not name it"
    grep -q -F "qel logging $VERSION" <<<"$text" || fail "the man page of $tool is not of $VERSION"
    only_help=$(comm -23 <(options <<<"$help") <(options <<<"$text") | tr '\n' ' ')
    only_man=$(comm -13 <(options <<<"$help") <(options <<<"$text") | tr '\n' ' ')
    [ -z "$only_help" ] || fail "$tool --help has options its man page lacks: $only_help"
    [ -z "$only_man" ] || fail "the man page of $tool names options --help lacks: $only_man"
done

[ "$failures" -eq 0 ] || exit 1
echo "install layout: ok"
