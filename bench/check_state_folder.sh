#!/usr/bin/env bash
# Runs each benchmark briefly as a user would, with a home and a state folder standing in for the
# user's, and fails when anything appears in them: a benchmark's journals and session belong in a
# state folder of its own. Arguments: the disk-server benchmark, then the link benchmark.
set -euo pipefail

user=$(mktemp -d)
trap 'rm -rf "$user"' EXIT
mkdir -p "$user/home" "$user/state"
export HOME=$user/home XDG_STATE_HOME=$user/state QT_QPA_PLATFORM=offscreen

DORVANE_BENCH_ITERATIONS=3 "$1" >/dev/null
DORVANE_BENCH_LINK_EXCHANGES=2 DORVANE_BENCH_LINK_IDLE_MS=50 "$2" >/dev/null
# Unset, the state folder is ~/.local/state.
env -u XDG_STATE_HOME DORVANE_BENCH_LINK_EXCHANGES=2 DORVANE_BENCH_LINK_IDLE_MS=50 "$2" >/dev/null

written=$(cd "$user" && find home state -mindepth 1 -print)
if [ -n "$written" ]; then
    echo "the benchmarks wrote into the user's folders:" >&2
    echo "$written" >&2
    exit 1
fi
echo "the benchmarks left the user's state folder alone"
