#!/usr/bin/env bash
# Installs whatever the build, the tests and the diagnostics need and is missing, from
# Debian's archive. Runs as root on a fresh Debian 12 machine; does nothing when all is there.
# It never changes what is installed: a package dpkg has in any state counts as present, only
# the missing ones are installed, and an install that would upgrade or remove anything else is
# refused, naming what it would change.
# While another package manager run holds its lock, it waits for it (up to
# $TALVEX_APT_LOCK_WAIT seconds, default 600) instead of failing.
set -euo pipefail

packages=(
  build-essential cmake pkg-config
  rapidjson-dev libsimpleini-dev libicu-dev libssl-dev libcurl4-openssl-dev libzip-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  # the fleet transport, and the broker and clients its tests and benchmarks run
  libmosquitto-dev mosquitto mosquitto-clients
  # the fleet service's database: SQLite, and PostgreSQL's client library and the server
  # its tests start
  libsqlite3-dev libpq-dev postgresql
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
  # the package test checks the package as Debian does, and has systemd-analyze rate its unit
  lintian systemd
  # the README's walkthroughs run each on a network of its own, with its loopback brought up
  iproute2
)
# --clang: also clang 14 with its sanitizer and libFuzzer runtimes (scripts/fuzz.sh, and
# scripts/test.sh --sanitize with CXX=clang++)
# --brokers: also RabbitMQ and NATS, whose MQTT gateways the brokers suite runs the fleet on,
# each as a cluster of three (skipped without them, except under TALVEX_REQUIRE_BROKERS=1)
# $TALVEX_DEPS_PACKAGES, when set, replaces the whole list (words): the script's own test
# runs it against packages it made.
clang=false
for arg in "$@"; do
  case $arg in
    --clang) clang=true ;;
    --brokers) packages+=(rabbitmq-server nats-server) ;;
    *) echo "install-deps: unknown option $arg (--clang, --brokers)" >&2; exit 2 ;;
  esac
done
if $clang || [ "$(basename "${CXX:-}")" = "clang++" ]; then
  packages+=(clang clang-14 libclang-rt-14-dev)
fi
if [ -n "${TALVEX_DEPS_PACKAGES+set}" ]; then
  read -r -a packages <<< "$TALVEX_DEPS_PACKAGES"
fi

# Present is any state dpkg has a package in, not only "installed": another run can leave one
# "triggers-pending", "half-configured" or "unpacked", and asking apt to install such a name
# brings it to the archive's newest version. Missing is a name dpkg does not know, or knows
# only by the configuration files a removal left.
missing=()
for p in "${packages[@]}"; do
  state=$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)
  case $state in
    "" | not-installed | config-files) missing+=("$p") ;;
  esac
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
# What apt would do, first: a missing package whose dependencies need a newer version of an
# installed one (after the update above, any of them may) would upgrade it. Refused, naming
# each package it would upgrade or remove, for the machine's owner to decide.
install=(install -y --no-install-recommends --no-upgrade)
plan=$(DEBIAN_FRONTEND=noninteractive apt-get -q -s "${install[@]}" "${missing[@]}" 2>"$errors") || {
  cat "$errors" >&2
  exit 1
}
changes=$(sed -n -E 's/^Inst ([^ ]+) \[([^]]+)\] \(([^ ]+).*/\1 (\2 -> \3)/p; s/^Remv ([^ ]+).*/\1 (removed)/p' <<< "$plan")
if [ -n "$changes" ]; then
  echo "install-deps: installing ${missing[*]} would change installed packages; nothing installed:" >&2
  sed 's/^/  /' <<< "$changes" >&2
  exit 1
fi
apt_get "${install[@]}" "${missing[@]}"
echo "install-deps: done" >&2
