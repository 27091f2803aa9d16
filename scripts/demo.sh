#!/bin/bash
# The main job: builds the library and its tools in build/ and runs tpinfo,
# which loads ruved.so.1.0 and reports its version and exported interface.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh base
cmake -S . -B build -G Ninja >/dev/null
cmake --build build --target tpinfo
exec build/bin/tpinfo "$@"
