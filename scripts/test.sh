#!/usr/bin/env bash
# Sets up, builds and runs every test: unit, integration and interop tests, the same again under
# AddressSanitizer + UndefinedBehaviorSanitizer (unit and integration), and a short fuzz run.
# Every stage runs even when an earlier one failed; each prints its time, and a summary at the end
# lists the stages. Exits non-zero when any stage failed. Warnings are errors here (QYL_WERROR).
set -uo pipefail
cd "$(dirname "$0")/.."
# See scripts/build.sh: a fresh clone on this machine reuses the compiler cache.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
JOBS=${JOBS:-$(nproc)}

names=() results=() times=()
failed=0

clock() { printf '%d:%02d' $(($1 / 60)) $(($1 % 60)); }

# stage NAME COMMAND...: runs the command, records its status and time.
stage() {
  local name=$1 start=$SECONDS rc
  shift
  echo "== $name"
  "$@"
  rc=$?
  names+=("$name")
  times+=($((SECONDS - start)))
  if [ "$rc" -eq 0 ]; then
    results+=(ok)
  else
    results+=("FAILED (status $rc)")
    failed=1
  fi
  echo "== $name: ${results[-1]} in $(clock "${times[-1]}")"
}

release_tests() { ctest --test-dir build --output-on-failure -j "$JOBS" --timeout 300; }
asan_tests() {
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir build-asan --output-on-failure -j "$JOBS" --timeout 600 -L 'unit|integration'
}

stage "setup" bash scripts/setup.sh
stage "build (release)" env BUILD_DIR=build bash scripts/build.sh -DQYL_WERROR=ON
stage "tests (release)" release_tests
if [ "${QYL_SKIP_SANITIZERS:-0}" != 1 ]; then
  stage "build (address + undefined sanitizers)" env BUILD_DIR=build-asan bash scripts/build.sh \
    -DQYL_SANITIZE=ON -DQYL_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQYL_WERROR=ON
  stage "tests (sanitizers: unit and integration)" asan_tests
fi
if [ "${QYL_SKIP_FUZZ:-0}" != 1 ] && [ -f scripts/fuzz.sh ]; then
  stage "fuzz (30 s)" bash scripts/fuzz.sh 30
fi

echo "== summary"
for i in "${!names[@]}"; do
  printf '  %-42s %-20s %s\n' "${names[$i]}" "${results[$i]}" "$(clock "${times[$i]}")"
done
printf '  %-42s %-20s %s\n' "total" "$([ "$failed" -eq 0 ] && echo ok || echo FAILED)" "$(clock "$SECONDS")"
exit "$failed"
