#!/usr/bin/env bash
# Builds the Debian packages from the tree into BUILD/packages and checks them with lintian.
# debhelper builds inside the source package (staging trees, logs, the build directory) and
# dpkg-buildpackage writes beside it, so both work on a copy of the tree under BUILD/deb: the
# tree itself stays as it is.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=$(realpath -m "${1:-build}")
JOBS=${JOBS:-$(nproc)}
WORK="$BUILD/deb"
SOURCE="$WORK/qel-logging"
OUT="$BUILD/packages"

rm -rf "$WORK" "$OUT"
mkdir -p "$SOURCE" "$OUT"
if git rev-parse --absolute-git-dir >/dev/null 2>&1; then
    # The working tree as git sees it (uncommitted changes included, ignored files not), and
    # the repository for the revision the version records carry.
    git ls-files -z --cached --others --exclude-standard |
        tar --null --files-from=- --ignore-failed-read -cf - | tar -C "$SOURCE" -xf -
    echo "gitdir: $(git rev-parse --absolute-git-dir)" > "$SOURCE/.git"
else
    tar --exclude='./build*' --exclude=./out -cf - . | tar -C "$SOURCE" -xf -
fi

profiles=()
if [ "${QEL_DEB_NOVIEWER:-}" = 1 ]; then
    profiles=(--build-profiles=pkg.qel-logging.noviewer)
fi
(
    cd "$SOURCE"
    DEB_BUILD_OPTIONS="parallel=$JOBS nocheck" dpkg-buildpackage --build=binary --no-sign \
        "${profiles[@]}"
) > "$WORK/build.log" 2>&1 || {
    tail -n 60 "$WORK/build.log" >&2
    echo "deb: the package build failed; the whole log is $WORK/build.log" >&2
    exit 1
}
mv "$WORK"/*.deb "$OUT/"

echo "== packages in $OUT"
for deb in "$OUT"/*.deb; do
    printf '  %-62s %9s bytes\n' "$(basename "$deb")" "$(stat -c %s "$deb")"
done
echo "== lintian"
# Errors fail the build; warnings and the rest are shown.
lintian --fail-on error --info "$OUT"/*.deb
