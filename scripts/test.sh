#!/usr/bin/env bash
# Sets up, builds and runs every test: unit, integration and interop tests, the same again under
# AddressSanitizer + UndefinedBehaviorSanitizer (unit and integration), and a short fuzz run.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
JOBS=${JOBS:-$(nproc)}

echo "== build (release)"
BUILD_DIR=build bash scripts/build.sh
echo "== tests (release)"
ctest --test-dir build --output-on-failure -j "$JOBS" --timeout 300

if [ "${QYL_SKIP_SANITIZERS:-0}" != 1 ]; then
  echo "== build (address + undefined sanitizers)"
  BUILD_DIR=build-asan bash scripts/build.sh -DQYL_SANITIZE=ON -DQYL_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo
  echo "== tests (sanitizers: unit and integration)"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir build-asan --output-on-failure -j "$JOBS" --timeout 600 -L 'unit|integration'
fi

if [ "${QYL_SKIP_FUZZ:-0}" != 1 ] && [ -f scripts/fuzz.sh ]; then
  echo "== fuzz (30 s)"
  bash scripts/fuzz.sh 30
fi
