#!/usr/bin/env bash
# The Debian packages of `make deb`, installed and used as a user would, then removed.
#
# They are installed with dpkg into a scratch root whose package database is a copy of this
# machine's: dpkg checks every dependency against the packages really installed here, as
# `apt-get install ./*.deb` would, and the installed files can be used from there, while the
# live system (which the other tests and the build use at the same time) stays untouched and
# nothing needs the network. `apt-get --simulate` checks that apt resolves the same install.
#
# install_packages.sh PACKAGE_DIR SOURCE_DIR WORK_DIR VERSION RELEASE_TAG REVISION
# Exit status 77 (skipped) when no packages were built, or when they were built from another
# revision.
set -uo pipefail
PACKAGES=$(realpath -m "$1") SOURCE=$2 WORK=$3 VERSION=$4 TAG=$5 REVISION=$6
HERE=$(cd "$(dirname "$0")" && pwd)
MULTIARCH=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || gcc -print-multiarch)
LIBDIR=usr/lib/$MULTIARCH
SKIP=77
failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}
# Fails the test with what a command printed when it fails.
run() {
    local out
    if ! out=$("$@" 2>&1); then
        echo "FAIL: $*"$'\n'"$out"
        exit 1
    fi
}

shopt -s nullglob
debs=("$PACKAGES"/*.deb)
if [ ${#debs[@]} -eq 0 ]; then
    echo "SKIP: no packages were built in $PACKAGES (run 'make deb')"
    exit $SKIP
fi
rm -rf "$WORK"
mkdir -p "$WORK/content"

# package name -> .deb, and each package's files for the checks below.
declare -A deb_of
for deb in "${debs[@]}"; do
    name=$(dpkg-deb -f "$deb" Package)
    deb_of[$name]=$deb
    run dpkg-deb -x "$deb" "$WORK/content/$name"
done
required=(libqel-logging1 libqel-logging1-dbgsym libqel-logging-dev qel-logging-tools)
# The plugin is left out only by a build without the viewer (QEL_DEB_NOVIEWER=1 make deb).
[ -n "${deb_of[qel-logging-dlt-viewer-plugin]:-}" ] && required+=(qel-logging-dlt-viewer-plugin)
for name in "${required[@]}"; do
    [ -n "${deb_of[$name]:-}" ] || { echo "FAIL: no package $name in $PACKAGES"; exit 1; }
done

built=$(LD_LIBRARY_PATH="$WORK/content/libqel-logging1/$LIBDIR" \
    "$WORK/content/qel-logging-tools/usr/bin/qel-log" --version 2>&1)
if ! grep -q -F "revision $REVISION" <<<"$built"; then
    echo "SKIP: the packages in $PACKAGES are not of this revision ($REVISION): $built"
    echo "(run 'make deb' again)"
    exit $SKIP
fi

# --- The control fields -------------------------------------------------------------------
field() { dpkg-deb -f "${deb_of[$1]}" "$2"; }
# The package names a Depends field lists, alternatives included, without versions.
names() { tr ',|' '\n\n' | sed -E 's/\(.*\)//; s/:[a-z0-9]+//; s/^ +//; s/ +$//' | grep -v '^$'; }
# Every package the given installed packages depend on, a few levels deep.
closure() {
    local seen=" $* " frontier=("$@") level next d
    for level in 1 2 3; do
        next=()
        for d in $(dpkg-query -W -f='${Depends},${Pre-Depends}\n' "${frontier[@]}" 2>/dev/null |
            names | sort -u); do
            [[ "$seen" == *" $d "* ]] || { seen+="$d "; next+=("$d"); }
        done
        [ ${#next[@]} -gt 0 ] || break
        frontier=("${next[@]}")
    done
    echo "$seen"
}
# The packages that own a file (merged /usr: Debian's packages still name /lib).
owners() {
    local path=$1 out
    out=$(dpkg -S "$path" 2>/dev/null) || out=$(dpkg -S "${path#/usr}" 2>/dev/null) ||
        out=$(dpkg -S "$(realpath "$path")" 2>/dev/null) || return 1
    grep -v '^diversion' <<<"$out" | sed -E 's/: \/.*//; s/, /\n/g; s/:[a-z0-9]+$//mg' | sort -u
}

for name in "${!deb_of[@]}"; do
    [ "$(field "$name" Version)" = "$VERSION" ] ||
        fail "$name has version $(field "$name" Version), the tree $VERSION"
done

# Every library an installed program or library needs is named by its package's Depends, as
# dpkg-shlibdeps computes them.
for name in "${!deb_of[@]}"; do
    [[ "$name" == *-dbgsym ]] && continue
    depends=" $(field "$name" Depends | names | tr '\n' ' ') "
    while IFS= read -r elf; do
        readelf -h "$elf" >/dev/null 2>&1 || continue
        for soname in $(readelf -d "$elf" | sed -n -E 's/.*\(NEEDED\).*\[(.*)\]/\1/p'); do
            if [ -e "$WORK/content/libqel-logging1/$LIBDIR/$soname" ]; then
                providers=libqel-logging1
            else
                path=$(ldconfig -p | awk -v s="$soname" '$1 == s && /x86-64|64bit/ {print $NF; exit}')
                providers=$([ -n "$path" ] && owners "$path")
            fi
            [ -n "$providers" ] || { fail "$name: nothing here provides $soname"; continue; }
            found=0
            # A Depends entry may name what the owner provides (libboost-regex1.74.0-icu72).
            for p in $providers $(dpkg-query -W -f='${Provides}' $providers 2>/dev/null | names); do
                [[ "$depends" == *" $p "* ]] && found=1
            done
            [ $found = 1 ] || fail "$name: ${elf##*/} needs $soname ($providers), Depends:$depends"
        done
    done < <(find "$WORK/content/$name" -type f)
done

# The development package brings what its headers include and what its pkg-config file
# requires (pkg-config refuses a file whose Requires.private are missing).
dev=$WORK/content/libqel-logging-dev
dev_depends=$(field libqel-logging-dev Depends)
grep -q -E "(^|, )libqel-logging1 \(= $VERSION\)" <<<"$dev_depends" ||
    fail "libqel-logging-dev does not depend on libqel-logging1 (= $VERSION): $dev_depends"
reachable=$(closure $(names <<<"$dev_depends"))
(cd "$dev/usr/include" && find qel -name '*.h' | sed 's/.*/#include <&>/') >"$WORK/headers.cpp"
needed_files=$(g++ -std=c++17 -M -I"$dev/usr/include" "$WORK/headers.cpp" 2>&1) ||
    fail "the installed headers do not compile: $needed_files"
header_files=$(tr ' \\' '\n\n' <<<"$needed_files" | grep '^/usr/include/' | sort -u)
unowned=$(dpkg -S $header_files 2>&1 >/dev/null | sed -n 's/.*no path found matching pattern //p')
[ -z "$unowned" ] || fail "the installed headers include files of no package: $unowned"
for p in $(dpkg -S $header_files 2>/dev/null | grep -v '^diversion' |
    sed -E 's/: \/.*//; s/, /\n/g' | sed -E 's/:[a-z0-9]+$//' | sort -u); do
    # The compiler's own headers come with g++.
    [[ "$p" =~ ^(libc6-dev|libstdc\+\+-[0-9]+-dev|libgcc-[0-9]+-dev|linux-libc-dev)$ ]] && continue
    [[ "$reachable" == *" $p "* ]] || fail "the installed headers include files of $p, which" \
        "libqel-logging-dev does not bring (Depends: $dev_depends)"
done
pc=$dev/$LIBDIR/pkgconfig/qel_logging.pc
for module in $(sed -n -E 's/^Requires(\.private)?: *//p' "$pc" | tr ',' ' '); do
    pcfile=$(pkg-config --variable=pcfiledir "$module" 2>/dev/null)/$module.pc
    p=$(owners "$pcfile") || { fail "qel_logging.pc requires $module, which is not installed"; continue; }
    [[ "$reachable" == *" $p "* ]] ||
        fail "qel_logging.pc requires $module ($p), which libqel-logging-dev does not bring"
done

# --- Installed into the scratch root ------------------------------------------------------
root=$WORK/root
admin=$root/var/lib/dpkg
mkdir -p "$admin/info" "$admin/updates" "$admin/triggers"
cp /var/lib/dpkg/status "$admin/status"
dpkg_root() { dpkg --root="$root" --force-not-root --log=/dev/null "$@"; }
run dpkg_root --install "${debs[@]}"
for name in "${!deb_of[@]}"; do
    state=$(dpkg-query --admindir="$admin" -W -f='${Status}' "$name" 2>&1)
    [ "$state" = "install ok installed" ] || fail "$name is '$state' after the install"
done
export LD_LIBRARY_PATH=$root/$LIBDIR
bin=$root/usr/bin

# The library: its SONAME, stripped, its debug information in the -dbgsym package.
library=$(readlink -f "$root/$LIBDIR/libqel_logging_sh.so")
[ "$(readlink -f "$root/$LIBDIR/libqel_logging_sh.so.1")" = "$library" ] ||
    fail "libqel_logging_sh.so and libqel_logging_sh.so.1 name different files"
grep -q 'Library soname: \[libqel_logging_sh.so.1\]' <<<"$(readelf -d "$library")" ||
    fail "the library's SONAME is not libqel_logging_sh.so.1"
grep -q -E ' \.(symtab|debug_info) ' <<<"$(readelf -S -W "$library")" &&
    fail "the packaged library is not stripped"
build_id=$(readelf -n "$library" | sed -n 's/.*Build ID: //p')
debug=$root/usr/lib/debug/.build-id/${build_id:0:2}/${build_id:2}.debug
grep -q ' \.debug_info ' <<<"$(readelf -S -W "$debug" 2>/dev/null)" ||
    fail "libqel-logging1-dbgsym holds no debug information for build id $build_id"
# The plugin where dlt-viewer's own plugins are.
if [ -n "${deb_of[qel-logging-dlt-viewer-plugin]:-}" ] && dpkg-query -W dlt-viewer >/dev/null 2>&1; then
    viewer_plugins=$(dirname "$(dpkg -L dlt-viewer | grep -m 1 -E '/plugins/lib[^/]*\.so$')")
    [ -f "$root$viewer_plugins/libqeldltviewerplugin.so" ] ||
        fail "the plugin is not in dlt-viewer's plugin directory $viewer_plugins"
fi

# The first program, built against the installed files with pkg-config and with CMake.
first=$SOURCE/examples/first
export PKG_CONFIG_PATH=$root/$LIBDIR/pkgconfig
flags=$(pkg-config --cflags --libs qel_logging 2>&1) || fail "pkg-config qel_logging: $flags"
points=0
for flag in $flags; do
    case "$flag" in
        -I*) [ "$(realpath -m "${flag#-I}")" = "$root/usr/include" ] && points=$((points + 1)) ;;
        -L*) [ "$(realpath -m "${flag#-L}")" = "$root/$LIBDIR" ] && points=$((points + 1)) ;;
    esac
done
[ "$points" = 2 ] ||
    fail "pkg-config does not point into the installation: $flags"
mkdir -p "$WORK/pkgconfig"
# shellcheck disable=SC2086
run g++ -std=c++17 "$first/first.cpp" $flags -o "$WORK/pkgconfig/first"
run cmake -S "$first" -B "$WORK/cmake" -DCMAKE_PREFIX_PATH="$root/usr"
run cmake --build "$WORK/cmake"
for program in "$WORK/pkgconfig/first" "$WORK/cmake/first"; do
    grep -q -F "libqel_logging_sh.so.1 => $root/$LIBDIR/" <<<"$(ldd "$program")" ||
        fail "$program does not use the installed library: $(ldd "$program")"
    "$HERE/check_first.sh" "$program" "$bin/qel-dlt-decode" "$program.run" ||
        failures=$((failures + 1))
done

# The tools: --version and --help, a file written and read back, a scrambled configuration the
# library reads.
for tool in qel-log qel-dlt-decode qel-cfgscramble; do
    out=$("$bin/$tool" --version 2>&1) || fail "$tool --version exits with $?"
    [ "$(head -n 1 <<<"$out")" = "$tool (qel logging) $VERSION" ] &&
        grep -q -F "release tag $TAG, revision $REVISION" <<<"$out" ||
        fail "$tool --version says: $out"
    out=$("$bin/$tool" --help 2>&1) || fail "$tool --help exits with $?"
    [[ "$out" == "Usage: $tool "* ]] || fail "$tool --help says: $out"
    page=$root/usr/share/man/man1/$tool.1.gz
    [ -f "$page" ] || fail "no man page $tool(1)"
    warnings=$(MANWIDTH=80 man --warnings -E ascii -l "$page" 2>&1 >/dev/null)
    [ -z "$warnings" ] || fail "man $tool warns: $warnings"
done
cd "$WORK" || exit 1
printf '[DLT]\nApplication = PKGT\nLogger = file %s/scrambled.dlt true\n' "$WORK" >plain.cfg
run "$bin/qel-cfgscramble" -o scrambled.cfg plain.cfg
"$bin/qel-cfgscramble" -d scrambled.cfg | cmp -s - plain.cfg ||
    fail "qel-cfgscramble -d does not give back what it scrambled"
run "$bin/qel-log" --config scrambled.cfg "configured from a scrambled file"
run "$bin/qel-log" --output file:tool.dlt --app TOOL --level warn "from the packaged qel-log"
for check in "tool.dlt|TOOL qel-log warn from the packaged qel-log|TOOL [^ ]+ log warn V [0-9]+ \[from the packaged qel-log" \
    "scrambled.dlt|PKGT qel-log debug .*configured from a scrambled file|PKGT [^ ]+ log debug V [0-9]+ \[configured from a scrambled file"; do
    IFS='|' read -r file decoded converted <<<"$check"
    # Read whole: a reader that stops at the first match would break the writer's pipe.
    out=$("$bin/qel-dlt-decode" "$file" 2>&1) || fail "qel-dlt-decode $file exits with $?"
    grep -q -E "$decoded" <<<"$out" || fail "qel-dlt-decode $file: $out"
    out=$(dlt-convert -a "$file" 2>&1) || fail "dlt-convert -a $file exits with $?"
    grep -q -E "$converted" <<<"$out" || fail "dlt-convert -a $file: $out"
done
unset LD_LIBRARY_PATH PKG_CONFIG_PATH

# --- Removed again -------------------------------------------------------------------------
run dpkg_root --purge "${!deb_of[@]}"
for name in "${!deb_of[@]}"; do
    state=$(dpkg-query --admindir="$admin" -W -f='${db:Status-Abbrev}' "$name" 2>/dev/null)
    [ -z "$state" ] || [[ "$state" == "un"* ]] || fail "$name is '$state' after the purge"
done
left=$(cd "$root" && find . -mindepth 1 -path ./var/lib/dpkg -prune -o -print |
    grep -v -E '^\./var(/lib)?$')
[ -z "$left" ] || fail "the purge left files behind:"$'\n'"$left"

# apt resolves `apt-get install ./*.deb` on this machine (without downloading anything).
out=$(apt-get install --simulate --no-download "${debs[@]}" 2>&1) ||
    fail "apt-get install --simulate of the packages fails: $out"

[ "$failures" -eq 0 ] || exit 1
echo "packages: ${#debs[@]} installed, used and removed"
