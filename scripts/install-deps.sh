#!/usr/bin/env bash
# Installs whatever the build, the tests and the diagnostics need and is missing, from
# Debian's archive. Runs as root on a fresh Debian 12 machine; does nothing when all is there.
# While another package manager run holds its lock, it waits for it (up to
# $TALVEX_APT_LOCK_WAIT seconds, default 600) instead of failing.
set -euo pipefail

packages=(
  build-essential cmake pkg-config
  rapidjson-dev libsimpleini-dev libicu-dev libssl-dev libcurl4-openssl-dev libzip-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  # the fleet transport, and the broker and clients its tests and benchmarks run
  libmosquitto-dev mosquitto mosquitto-clients
  # the tools the diagnostics run, and the ones the tests check archives and signatures with
  net-tools kmod procps e2fsprogs util-linux libc-bin
  zip unzip python3 openssl coreutils
  # "dump": gcore writes the agent's core, eu-stack traces another agent process
  gdb elfutils
  # the install benchmark's yardstick
  curl
  # the receiver of signed uploads in the fleet tests (WebDAV PUT over https)
  nginx
  # the fleet protocol's documented Python client, run by the fleet tests
  python3-cryptography
  # cpack -G DEB finds the runtime dependencies with dpkg-shlibdeps, and the programs to
  # strip into the -dbgsym package with file
  dpkg-dev file
  # the package test checks the package as Debian does
  lintian
  # the README's walkthroughs run each on a network of its own, with its loopback brought up
  iproute2
)
# --clang: also clang 14 with its sanitizer and libFuzzer runtimes (scripts/fuzz.sh, and
# scripts/test.sh --sanitize with CXX=clang++)
# --brokers: also RabbitMQ, whose MQTT plugin the brokers suite runs the fleet on (it is
# skipped without it, except under TALVEX_REQUIRE_BROKERS=1)
clang=false
for arg in "$@"; do
  case $arg in
    --clang) clang=true ;;
    --brokers) packages+=(rabbitmq-server) ;;
    *) echo "install-deps: unknown option $arg (--clang, --brokers)" >&2; exit 2 ;;
  esac
done
if $clang || [ "$(basename "${CXX:-}")" = "clang++" ]; then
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

lock_wait=${TALVEX_APT_LOCK_WAIT:-600}
lock_poll=5
errors=$(mktemp)
trap 'rm -f "$errors"' EXIT

# apt's own lines that say what it is doing, one "install-deps:" line each, as they come.
progress() {
  grep --line-buffered -E '^(Get:|Unpacking |Setting up )' | sed -u 's/^/install-deps: /' >&2 || true
}

# Runs apt-get with the arguments. When it fails because another run holds the package
# manager's lock, says who holds it, waits and tries again, for $lock_wait seconds in all.
apt_get() {
  local waited=0
  while true; do
    if DEBIAN_FRONTEND=noninteractive apt-get -q "$@" 2>"$errors" | progress; then
      return 0
    fi
    if ! grep -q -E 'Could not get lock|Unable to acquire the dpkg frontend lock|Unable to lock' "$errors"; then
      cat "$errors" >&2
      return 1
    fi
    if [ "$waited" -ge "$lock_wait" ]; then
      cat "$errors" >&2
      echo "install-deps: the package manager's lock is still held after ${lock_wait}s; giving up" >&2
      return 1
    fi
    holder=$(grep -o -m1 'held by process [0-9]* ([^)]*)' "$errors" || true)
    echo "install-deps: waiting for the package manager's lock${holder:+, $holder} (${waited}s of ${lock_wait}s)" >&2
    sleep "$lock_poll"
    waited=$((waited + lock_poll))
  done
}

echo "install-deps: installing ${missing[*]}" >&2
echo "install-deps: updating the package lists" >&2
apt_get update
apt_get install -y --no-install-recommends "${missing[@]}"
echo "install-deps: done" >&2
