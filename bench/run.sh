#!/usr/bin/env bash
# Benchmarks the viewer against nginx, lighttpd and `python3 -m http.server` serving the same
# files, and prints one markdown table of figures and ratios (ours / each peer's).
#
# usage: bench/run.sh [--runs N] [--seconds S] [--peers-only] [--record]
#   --runs N      runs of every measurement, medians reported (default 5, at least 5 for a record)
#   --seconds S   length of each wrk run (default 10)
#   --peers-only  skip the viewer (to try the harness before the viewer exists)
#   --record      also write the table to bench/RESULTS.md
#
# Steps: install the peers and tools (apt-get, skipped when present); build the viewer (Release)
# and the bench helpers; generate and pack the sites; then, inside a network namespace of its own
# (the viewer's port 4587 is fixed, and nothing here may clash with a viewer the user has open),
# start every server on 127.0.0.1, measure, and stop everything that was started.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build/bench
tools=$root/build/bench-tools
sites=$build/sites

runs=5
seconds=10
peers_only=0
record=0
while [ $# -gt 0 ]; do
  case $1 in
    --runs) runs=$2; shift 2 ;;
    --seconds) seconds=$2; shift 2 ;;
    --peers-only) peers_only=1; shift ;;
    --record) record=1; shift ;;
    *) echo "unknown option: $1" >&2; exit 2 ;;
  esac
done

install_tools() {
  local missing=()
  for package in wrk nginx lighttpd python3 strace hyperfine cmake ninja-build g++ zlib1g-dev \
      iproute2 util-linux; do
    dpkg -s "$package" >/dev/null 2>&1 || missing+=("$package")
  done
  [ ${#missing[@]} -eq 0 ] && return
  echo "installing: ${missing[*]}" >&2
  # Keep Debian from starting the system's own nginx and lighttpd services while installing.
  local policy=/usr/sbin/policy-rc.d
  local own_policy=0
  if [ ! -e $policy ]; then
    printf '#!/bin/sh\nexit 101\n' >$policy && chmod +x $policy && own_policy=1
  fi
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
  [ $own_policy -eq 1 ] && rm -f $policy
  return 0
}

build_all() {
  cmake -S "$root/bench" -B "$tools" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  ninja -C "$tools" >/dev/null
  if [ $peers_only -eq 1 ]; then
    python3 "$root/bench/make_sites.py" "$sites" --sample "$root/examples/site"
    return
  fi
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DHELP_BUILD_TESTS=OFF \
    >/dev/null
  ninja -C "$build" help-viewer pack-help-site >/dev/null
  python3 "$root/bench/make_sites.py" "$sites" --sample "$root/examples/site" \
    --viewer "$build/help-viewer" --packer "$build/pack-help-site"
}

if [ "${HELP_BENCH_INSIDE:-}" != 1 ]; then
  install_tools
  mkdir -p "$build"
  rm -f "$sites/help-viewer-small" "$sites/help-viewer-large"
  build_all
  extra=()
  [ $peers_only -eq 1 ] && extra+=(--peers-only)
  HELP_BENCH_INSIDE=1 unshare --net bash "$0" --runs "$runs" --seconds "$seconds" "${extra[@]}"
  if [ $record -eq 1 ]; then
    {
      echo "# Benchmark results"
      echo
      echo "Recorded $(date -u '+%Y-%m-%d %H:%M UTC') on $(nproc) cores" \
        "($(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')," \
        "$(free -g | awk '/^Mem:/ {print $2}') GiB), commit $(git -C "$root" rev-parse --short HEAD)," \
        "by bench/run.sh."
      echo
      cat "$build/RESULTS.md"
    } >"$root/bench/RESULTS.md"
    echo "written: bench/RESULTS.md" >&2
  fi
  exit 0
fi

# Inside the namespace from here on.
ip link set lo up
# 1,000 connections need more descriptors than the usual soft limit of 1,024.
ulimit -n "$(ulimit -Hn)"
pid_file=$(mktemp)
harness=

stop_started() {
  # The harness stops its servers itself; this catches what a crash or a signal left behind:
  # only the pids it recorded, and only while they still live in this namespace.
  [ -n "$harness" ] && kill "$harness" 2>/dev/null && wait "$harness" 2>/dev/null
  local own_net pid
  own_net=$(readlink /proc/self/ns/net)
  while read -r pid; do
    [ "$(readlink "/proc/$pid/ns/net" 2>/dev/null)" = "$own_net" ] && kill "$pid" 2>/dev/null
  done <"$pid_file"
  rm -f "$pid_file"
}
trap stop_started EXIT
trap 'exit 130' INT TERM

extra=()
[ $peers_only -eq 1 ] && extra+=(--peers-only)
python3 "$root/bench/bench.py" --sites "$sites" --inflate "$tools/bench-inflate" \
  --first-answer "$tools/bench-first-answer" --out "$build" --pid-file "$pid_file" \
  --runs "$runs" --seconds "$seconds" "${extra[@]}" &
harness=$!
status=0
wait $harness || status=$?
harness=
exit $status
