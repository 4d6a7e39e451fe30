#!/usr/bin/env bash
# Installs the Debian 12 packages the build, the tests and the demo need. As root it runs
# apt-get; as another user it prints the exact command and fails.
set -euo pipefail

PACKAGES=(
    cmake make g++ clang pkg-config git
    libboost-dev libboost-thread-dev libboost-system-dev libboost-regex-dev libboost-iostreams-dev
    zlib1g-dev protobuf-compiler libprotobuf-dev libtinyxml-dev
    libdlt-dev dlt-daemon dlt-tools python3-dlt
    libgtest-dev libgmock-dev libbenchmark-dev libspdlog-dev
    # The dlt-viewer plugin (built only where Qt 5 and dlt-viewer-dev are found), the viewer
    # for its tests, and what its screenshot is taken with.
    qtbase5-dev dlt-viewer dlt-viewer-dev
    xvfb xauth x11-apps netpbm xdotool
)

missing=()
for p in "${PACKAGES[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$p")
    fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
    echo "missing packages; run as root:" >&2
    echo "  apt-get update && apt-get install -y ${missing[*]}" >&2
    exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update
apt-get install -y --no-install-recommends "${missing[@]}"
