#!/usr/bin/env bash
# Installs the Debian 12 packages that a job needs: scripts/deps.sh JOB..., JOB one of
#   build  the library and the tools (with their man pages)
#   demo   build, and what the demo shows its files with
#   test   build, the tests and benchmarks, the peers they run against, and the dlt-viewer
#          plugin with the viewer and the X server its tests use
#   deb    build, and what builds and checks the Debian packages (the plugin included)
#   all    every job's packages
# As root it runs apt-get; as another user it prints the command to run and fails.
set -euo pipefail

BUILD=(
    cmake make g++ pkg-config git help2man
    libboost-dev libboost-thread-dev libboost-system-dev libboost-regex-dev libboost-iostreams-dev
    zlib1g-dev protobuf-compiler libprotobuf-dev libtinyxml-dev libdlt-dev
)
# The dlt-viewer plugin is built only where Qt 5 and dlt-viewer's plugin interface are found.
PLUGIN=(qtbase5-dev dlt-viewer-dev)
DEMO=(dlt-tools)
TEST=(
    libgtest-dev libgmock-dev libbenchmark-dev libspdlog-dev clang
    dlt-daemon dlt-tools python3-dlt
    "${PLUGIN[@]}"
    # The viewer for the plugin's tests, and what its screenshot is taken with.
    dlt-viewer xvfb xauth x11-apps netpbm xdotool
)
DEB=(debhelper dpkg-dev lintian "${PLUGIN[@]}")

[ $# -gt 0 ] || set -- all
wanted=("${BUILD[@]}")
for job in "$@"; do
    case "$job" in
        build) ;;
        demo) wanted+=("${DEMO[@]}") ;;
        test) wanted+=("${TEST[@]}") ;;
        deb) wanted+=("${DEB[@]}") ;;
        all) wanted+=("${DEMO[@]}" "${TEST[@]}" "${DEB[@]}") ;;
        *)
            echo "deps: unknown job '$job' (build, demo, test, deb or all)" >&2
            exit 2
            ;;
    esac
done

missing=()
for p in $(printf '%s\n' "${wanted[@]}" | sort -u); do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$p")
    fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
    if command -v sudo >/dev/null; then
        echo "missing packages; install them with:" >&2
        echo "  sudo apt-get update && sudo apt-get install -y ${missing[*]}" >&2
    else
        echo "missing packages; install them as root:" >&2
        echo "  apt-get update && apt-get install -y ${missing[*]}" >&2
    fi
    exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update
apt-get install -y --no-install-recommends "${missing[@]}"
