#!/usr/bin/env bash
# Configures and builds into build/ (Release). Extra arguments go to cmake, e.g.
#   scripts/build.sh -DQYL_BUILD_NUMBER=39 -DQYL_BUILD_TIME=2026-08-29T10:39:56Z
set -euo pipefail
cd "$(dirname "$0")/.."
# ccache keys on paths relative to the repository and not on the build directory, so a fresh clone
# elsewhere on the same machine hits the cache of the last build.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
BUILD_DIR=${BUILD_DIR:-build}
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release "$@" >/dev/null
ninja -C "$BUILD_DIR" ${TARGETS:-}
