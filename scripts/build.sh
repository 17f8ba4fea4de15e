#!/usr/bin/env bash
# Installs what is missing, then configures and builds into build/ (or $TALVEX_BUILD_DIR).
# $TALVEX_CMAKE_ARGS adds configure options (e.g. -DTALVEX_SANITIZE=thread); $CXX picks the
# compiler of a new build directory.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${TALVEX_BUILD_DIR:-$root/build}
"$root/scripts/install-deps.sh"
# shellcheck disable=SC2086  # the extra options are words
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo ${TALVEX_CMAKE_ARGS:-} >/dev/null
cmake --build "$build" -j"${TALVEX_JOBS:-$(nproc)}" "$@"
