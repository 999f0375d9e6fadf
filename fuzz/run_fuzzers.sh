#!/usr/bin/env bash
# Runs every fuzz target of a libFuzzer build (BRENMARLOW_FUZZ=ON) for a fixed time, a few at a
# time, each on its own working corpus under <build>/fuzz-corpus/<target>/ (seeded from
# fuzz/corpus/ and kept between runs, so later runs start where earlier ones stopped). Prints
# the executions and findings of every target; exits 1 when any target crashed.
#
# usage: fuzz/run_fuzzers.sh <build dir> <seconds per target> [targets at once]
set -euo pipefail

if [ $# -lt 2 ]; then
  echo "usage: $0 <build dir> <seconds per target> [targets at once]" >&2
  exit 2
fi
build=$(cd "$1" && pwd)
seconds=$2
parallel=${3:-4}
seeds=$(cd "$(dirname "$0")" && pwd)/corpus
runs="$build/fuzz-runs"

targets=()
for dir in "$seeds"/*/; do
  targets+=("$(basename "$dir")")
done

run_target() {
  local target=$1
  local binary="$build/fuzz/${target}_fuzz"
  local corpus="$build/fuzz-corpus/$target"
  local out="$runs/$target"
  rm -rf "$out"
  mkdir -p "$corpus" "$out/artifacts"
  cp -n "$seeds/$target"/* "$corpus"/
  local status=0
  # -timeout turns a hang into a finding; -max_len lets the larger valid messages grow.
  "$binary" -max_total_time="$seconds" -timeout=10 -max_len=8192 -print_final_stats=1 \
    -artifact_prefix="$out/artifacts/" "$corpus" >"$out/log" 2>&1 || status=$?
  echo "$status" >"$out/status"
}
export -f run_target
export build seconds seeds runs

mkdir -p "$runs"
echo "fuzzing ${#targets[@]} targets for ${seconds}s each, $parallel at a time"
printf '%s\n' "${targets[@]}" | xargs -P "$parallel" -I{} bash -c 'run_target "$@"' _ {}

failed=0
printf '%-16s %-8s %14s %8s  %s\n' target result executions corpus findings
for target in "${targets[@]}"; do
  out="$runs/$target"
  status=$(cat "$out/status")
  executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$out/log" | tail -1)
  corpus_size=$(find "$build/fuzz-corpus/$target" -type f | wc -l)
  findings=$(find "$out/artifacts" -type f -printf '%f ' 2>/dev/null)
  result=ok
  if [ "$status" != 0 ] || [ -n "$findings" ]; then
    result=FAILED
    failed=1
  fi
  printf '%-16s %-8s %14s %8s  %s\n' "$target" "$result" "${executions:-?}" "$corpus_size" \
    "${findings:--}"
done
if [ "$failed" != 0 ]; then
  echo "findings and logs: $runs/<target>/" >&2
fi
exit "$failed"
