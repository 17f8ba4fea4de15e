#!/usr/bin/env bash
# Builds the module and talvex-host (installing what is missing), then starts talvex-host on
# its sandbox in the build tree, reading messages from standard input. Only those two are
# built, so a first start does not wait for the tests and benchmarks to compile. Extra
# arguments go to talvex-host (see `bash scripts/run.sh --help`). The build's own output goes
# to standard error, so that standard output carries only the program's lines.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${TALVEX_BUILD_DIR:-$root/build}
"$root/scripts/build.sh" --target talvex-host >&2
exec "$build/talvex-host" "$@"
