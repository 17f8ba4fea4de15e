#!/usr/bin/env bash
# Builds everything and runs every test; fails when any test fails.
#
#   bash scripts/test.sh [--sanitize LIST] [ctest arguments...]
#
# --sanitize LIST builds with -fsanitize=LIST (address,undefined or thread) into a build
# directory of its own (build-<compiler>-<LIST>, or $TALVEX_BUILD_DIR) and runs the suite with
# every report fatal. The options reach every instrumented process the tests start (the
# talvex-host children inherit the environment): each report is written to a file below
# <build>/sanitizer-reports, and the run fails when any process left one there, even one whose
# exit status nobody looked at. The compiler is $CXX (g++ when unset).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

# Ends the run with every test ctest did not run and the reason it gave, read from the run's
# JUnit report: what ctest counts as skipped (a GoogleTest skip, a script's exit status 77) is
# what is listed. GoogleTest writes the reason only into the test's output, which ctest keeps
# but does not show.
list_skipped() {
  python3 - "$1" <<'PY'
import re, sys
import xml.etree.ElementTree as ET
try:
    cases = ET.parse(sys.argv[1]).getroot().iter("testcase")
except (OSError, ET.ParseError):
    sys.exit(0)
skipped = []
for case in cases:
    if case.get("status") not in ("notrun", "disabled"):
        continue
    out = case.findtext("system-out") or ""
    match = re.search(r": Skipped\n(.*?)\n?\[  SKIPPED \]", out, flags=re.S)
    lines = [line for line in out.splitlines() if line.strip()]
    why = match.group(1) if match else (lines[-1] if lines else case.get("status"))
    skipped.append((case.get("name"), " ".join(why.split()) or "no reason given"))
if skipped:
    print("test.sh: %d skipped:" % len(skipped))
    for name, why in skipped:
        print("  %s: %s" % (name, why))
else:
    print("test.sh: no test was skipped")
PY
}

sanitize=""
if [ "${1:-}" = "--sanitize" ]; then
  [ $# -ge 2 ] || { echo "test.sh: --sanitize needs a list, e.g. address,undefined" >&2; exit 2; }
  sanitize=$2
  shift 2
fi

if [ -z "$sanitize" ]; then
  build=${TALVEX_BUILD_DIR:-$root/build}
  TALVEX_BUILD_DIR=$build "$root/scripts/build.sh"
  cd "$build"
  status=0
  ctest --output-on-failure --output-junit "$build/Testing/junit.xml" -j"${TALVEX_JOBS:-$(nproc)}" \
    --timeout 600 "$@" || status=$?
  list_skipped "$build/Testing/junit.xml"
  exit $status
fi

compiler=$(basename "${CXX:-g++}")
build=${TALVEX_BUILD_DIR:-$root/build-${compiler}-${sanitize//,/-}}
TALVEX_BUILD_DIR=$build TALVEX_CMAKE_ARGS="-DTALVEX_SANITIZE=$sanitize" "$root/scripts/build.sh"

reports=$build/sanitizer-reports
rm -rf "$reports"
mkdir -p "$reports"
# halt_on_error: the first report ends the process (UBSan would go on otherwise). exitcode: a
# report fails the process however it would have ended; log_path: the report is
# kept even when a test only looks at a child's output.
common="halt_on_error=1:exitcode=86:log_path=$reports/report:print_stacktrace=1"
export ASAN_OPTIONS="$common:detect_leaks=1:detect_stack_use_after_return=1:strict_string_checks=1"
export LSAN_OPTIONS="$common"
export UBSAN_OPTIONS="$common:suppressions=$root/tests/sanitizer/ubsan.supp"
export TSAN_OPTIONS="$common:second_deadlock_stack=1:suppressions=$root/tests/sanitizer/tsan.supp"

cd "$build"
status=0
ctest --output-on-failure --output-junit "$build/Testing/junit.xml" -j"${TALVEX_JOBS:-$(nproc)}" \
  --timeout 1200 "$@" || status=$?
list_skipped "$build/Testing/junit.xml"

if [ -n "$(ls -A "$reports")" ]; then
  echo "test.sh: sanitizer reports (-fsanitize=$sanitize):" >&2
  for f in "$reports"/*; do
    echo "== $f" >&2
    cat "$f" >&2
  done
  status=1
fi
exit $status
