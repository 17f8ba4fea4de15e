#!/usr/bin/env bash
# Installs whatever the build, the tests and the diagnostics need and is missing, from
# Debian's archive. Runs as root on a fresh Debian 12 machine; does nothing when all is there.
set -euo pipefail

packages=(
  build-essential cmake pkg-config
  rapidjson-dev libsimpleini-dev libicu-dev libssl-dev libcurl4-openssl-dev libzip-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  # the tools the diagnostics run, and the ones the tests check archives and signatures with
  net-tools kmod procps e2fsprogs util-linux libc-bin
  zip unzip python3 openssl coreutils
  # "dump": gcore writes the agent's core, eu-stack traces another agent process
  gdb elfutils
)
# --clang: also clang 14 with its sanitizer and libFuzzer runtimes (scripts/fuzz.sh, and
# scripts/test.sh --sanitize with CXX=clang++)
if [ "${1:-}" = "--clang" ] || [ "$(basename "${CXX:-}")" = "clang++" ]; then
  packages+=(clang clang-14 libclang-rt-14-dev)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: missing packages: ${missing[*]} (run as root to install them)" >&2
  exit 1
fi
echo "install-deps: installing ${missing[*]}" >&2
apt-get update -qq
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
