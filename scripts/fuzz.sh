#!/usr/bin/env bash
# Builds the libFuzzer targets under fuzz/ with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer into build-fuzz/ (or $TALVEX_BUILD_DIR), and runs every target for
# SECONDS each (default 60), one after the other. Each starts from its seeds in
# fuzz/corpus/<target>/ plus what earlier runs of this build directory found, with its
# dictionary fuzz/<target>.dict. Fails when any target crashes, leaks, times out or runs out of
# memory; the input that did it is left in <build>/fuzz-artifacts/.
#
#   bash scripts/fuzz.sh [SECONDS]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
build=${TALVEX_BUILD_DIR:-$root/build-fuzz}

"$root/scripts/install-deps.sh" --clang
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
  -DTALVEX_SANITIZE=address,undefined -DTALVEX_FUZZ=ON -DBUILD_TESTING=OFF >/dev/null
targets=()
for src in "$root"/fuzz/*_fuzz.cpp; do
  targets+=("$(basename "$src" .cpp)")
done
cmake --build "$build" -j"${TALVEX_JOBS:-$(nproc)}" --target "${targets[@]}"

# libFuzzer's own archive brings libstdc++ in ahead of the shared sanitizer runtime; that
# library defines nothing the runtime intercepts, so the order does not matter.
export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:detect_stack_use_after_return=1:verify_asan_link_order=0"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:suppressions=$root/tests/sanitizer/ubsan.supp"
mkdir -p "$build/fuzz-artifacts"
# The targets' scratch files go to memory when it can be had: the registry's writes are synced.
scratch=$(mktemp -d "$( [ -w /dev/shm ] && echo /dev/shm || echo "${TMPDIR:-/tmp}")/talvex-fuzz-XXXXXX")
trap 'rm -rf "$scratch"' EXIT
export TMPDIR=$scratch
failed=()
for t in "${targets[@]}"; do
  corpus=$build/fuzz-corpus/$t
  mkdir -p "$corpus"
  args=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
        -artifact_prefix="$build/fuzz-artifacts/$t-")
  [ -f "$root/fuzz/$t.dict" ] && args+=(-dict="$root/fuzz/$t.dict")
  echo "== $t (${seconds}s)"
  # New finds go to the first directory; the seeds in the repository stay as they are.
  if ! "$build/fuzz/$t" "${args[@]}" "$corpus" "$root/fuzz/corpus/$t" > "$build/fuzz-artifacts/$t.log" 2>&1; then
    tail -n 60 "$build/fuzz-artifacts/$t.log" >&2
    failed+=("$t")
  else
    grep -E "^stat::(number_of_executed_units|new_units_added)" "$build/fuzz-artifacts/$t.log" || true
  fi
done
if [ ${#failed[@]} -ne 0 ]; then
  echo "fuzz.sh: failed: ${failed[*]} (inputs in $build/fuzz-artifacts)" >&2
  exit 1
fi
