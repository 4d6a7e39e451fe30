#!/usr/bin/env bash
# The main job: log through the library and show the result.
set -euo pipefail
BUILD=${1:-build}
"$BUILD/examples/version/qel-version-example"
