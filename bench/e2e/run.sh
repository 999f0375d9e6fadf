#!/usr/bin/env bash
# Glass-to-glass figures of Brenmarlow beside the peers, one contender and workload at a time on
# the same machine, through the peerbench harness (two private Xvfb screens, a stamp painter and a
# probe; loopback only). Prints one table, then the per-stage medians of Brenmarlow's video run.
#
# Usage: bench/e2e/run.sh [--peerbench DIR] [--build DIR] [--seconds N] [--rounds N]
#                         [--contenders "brenmarlow x0tigervnc ffmpeg"]
#                         [--workloads "static typing scroll video"]
#                         [--host-args "--video-bitrate-kbps 25000"]  (added to our host's command)
# Results, logs and screenshots go to DIR/bench-e2e/<time>/ under the build folder.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
peerbench=${PEERBENCH:-$repo/../shared/tools/peerbench}
build=$repo/build
seconds=20
rounds=1
contenders="brenmarlow x0tigervnc ffmpeg"
workloads="static typing scroll video"
host_args=""

while [[ $# -gt 0 ]]; do
  case $1 in
    --peerbench) peerbench=$2; shift 2 ;;
    --build) build=$2; shift 2 ;;
    --seconds) seconds=$2; shift 2 ;;
    --rounds) rounds=$2; shift 2 ;;
    --contenders) contenders=$2; shift 2 ;;
    --workloads) workloads=$2; shift 2 ;;
    --host-args) host_args=$2; shift 2 ;;
    *) echo "bench-e2e: unknown option $1" >&2; exit 2 ;;
  esac
done
# Plain options only: the text becomes part of a command line the harness runs.
[[ $host_args =~ ^[-a-z0-9\ ]*$ ]] || { echo "bench-e2e: --host-args takes plain options only" >&2; exit 2; }
for value in "$seconds" "$rounds"; do
  [[ $value =~ ^[1-9][0-9]*$ ]] || { echo "bench-e2e: '$value' is not a positive whole number" >&2; exit 2; }
done

harness=$peerbench/peerbench.sh
[[ -x $harness ]] || { echo "bench-e2e: no harness at $harness (set PEERBENCH)" >&2; exit 1; }
build=$(cd "$build" && pwd)
for program in BrenmarlowServer BrenmarlowClient; do
  [[ -x $build/programs/$program ]] || { echo "bench-e2e: $build/programs/$program is not built" >&2; exit 1; }
done

out=$build/bench-e2e/$(date -u +%Y%m%d-%H%M%S)
mkdir -p "$out/home"
# The relay token: random, owner-only, never on a command line.
umask 077
token=$out/relay.token
head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n' > "$token"
echo >> "$token"
umask 022

# Brenmarlow as the harness's custom contender; $PORT, $HOST_DISPLAY and $VIEW_DISPLAY are the
# harness's. The host and viewer keep their settings in a private home and print their
# once-a-second timing lines for the stage table.
client=$build/programs/BrenmarlowClient
common="--server 127.0.0.1:\$PORT --token-file $token --no-auto-server"
env_prefix="HOME=$out/home XDG_CONFIG_HOME=$out/home/config XDG_DATA_HOME=$out/home/data XDG_RUNTIME_DIR=$out/home/run BRENMARLOW_DIAGNOSTIC_TIMING=1"
mkdir -p -m 700 "$out/home/run"
brenmarlow_relay="exec $build/programs/BrenmarlowServer --listen 127.0.0.1:\$PORT --token-file $token --no-discovery"
# The harness starts the host right after the relay; a host whose first connection is refused
# stops, so it waits for the relay's listener (up to 15 s) first.
wait_for_relay='for _ in $(seq 150); do [ -n "$(ss -ltnH "( sport = :$PORT )")" ] && break; sleep 0.1; done;'
brenmarlow_host="$wait_for_relay $env_prefix exec $client --mode host --device pb-host $common --capture-fps 60 --capture-backend desktop-duplication --video-codec h264 $host_args"
# A viewer whose target is not registered yet is turned away, so it waits (up to 15 s) until the
# host holds a connection to the relay, then half a second for its registration.
wait_for_host='for _ in $(seq 150); do [ -n "$(ss -tnH state established "( dport = :$PORT )")" ] && break; sleep 0.1; done; sleep 0.5;'
brenmarlow_viewer="$wait_for_host $env_prefix QT_QPA_PLATFORM=xcb exec $client --mode viewer --device pb-viewer --target pb-host $common --fullscreen"

run_one() { # CONTENDER WORKLOAD -> one row in $out/results.tsv
  local contender=$1 workload=$2
  if [[ $contender == brenmarlow ]]; then
    PB_OUT=$out PB_RELAY_CMD=$brenmarlow_relay PB_HOST_CMD=$brenmarlow_host \
      PB_VIEWER_CMD=$brenmarlow_viewer "$harness" custom "$workload" "$seconds" || true
  else
    PB_OUT=$out "$harness" "$contender" "$workload" "$seconds" || true
  fi
}

for round in $(seq "$rounds"); do
  for workload in $workloads; do
    for contender in $contenders; do
      echo "bench-e2e: round $round: $contender $workload (${seconds} s)"
      run_one "$contender" "$workload"
    done
  done
done

[[ -s $out/results.tsv ]] || { echo "bench-e2e: no run produced a result (see $out)" >&2; exit 1; }
echo
bash "$repo/bench/e2e/table.sh" "$out/results.tsv"
for run in "$out"/*-custom-video; do
  [[ -d $run ]] || continue
  echo
  echo "Stage medians of ${run##*/} (ms per frame, median of the once-a-second medians):"
  bash "$repo/bench/e2e/stages.sh" "$run/host.log" "$run/relay.log" "$run/viewer.log"
done
echo
echo "bench-e2e: runs in $out"
