#!/usr/bin/env bash
# The side-by-side benchmark's two reports on fixed inputs (no peers, no displays): the table
# takes its columns by header name and names the custom contender; the stage report takes the
# median of the per-second medians and derives relay forward and receive.
set -euo pipefail
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
expect() { # NAME EXPECTED ACTUAL
  if [[ $2 != "$3" ]]; then
    printf 'FAIL %s\n  expected: %s\n  actual:   %s\n' "$1" "$2" "$3"
    failures=$((failures + 1))
  fi
}

# Columns in another order than the harness writes them today, and one run without figures.
printf 'workload\tcontender\tfps\tlat_p50_ms\tlat_p95_ms\tdown_MBps\tserver_cpu\trelay_cpu\tviewer_cpu\tnote\n' > "$work/results.tsv"
printf 'video\tcustom\t59.8\t14.0\t19.5\t3.2\t80.1\t2.0\t30.5\t\n' >> "$work/results.tsv"
printf 'scroll\tx0tigervnc\t\t\t\t0.0\t1.0\t0.0\t1.0\tviewer-died\n' >> "$work/results.tsv"
table=$(bash "$repo/bench/e2e/table.sh" "$work/results.tsv")
expect "table row of ours" "brenmarlow video 59.8 14.0/19.5 3.2 80.1 2.0 30.5" \
  "$(sed -n 2p <<< "$table" | tr -s ' ' | sed 's/ $//')"
expect "table row without figures" "x0tigervnc scroll - -/- 0.0 1.0 0.0 1.0 viewer-died" \
  "$(sed -n 3p <<< "$table" | tr -s ' ' | sed 's/ $//')"

# Three seconds of capture (median of 3, 9, 5 = 5 ms), two of encode (mean of the middle pair),
# host lines with a log prefix, a line that is not a stage, and no present lines at all.
cat > "$work/host.log" <<'LOG'
[BrenmarlowClient] diagnostic_stage stage=capture frames=60 median_us=3000 p95_us=4000
[BrenmarlowClient] diagnostic_stage stage=capture frames=60 median_us=9000 p95_us=9000
[BrenmarlowClient] diagnostic_stage stage=capture frames=59 median_us=5000 p95_us=6000
[BrenmarlowClient] diagnostic_stage stage=encode frames=60 median_us=4000 p95_us=5000
[BrenmarlowClient] diagnostic_stage stage=encode frames=60 median_us=6000 p95_us=7000
diagnostic_host_pipeline sent_fps=60 average_process_us=9000
diagnostic_stage stage=host_road frames=60 median_us=12000 p95_us=1
diagnostic_stage stage=publish frames=60 median_us=500 p95_us=1
LOG
cat > "$work/viewer.log" <<'LOG'
diagnostic_stage stage=arrival frames=60 median_us=13000 p95_us=1
diagnostic_stage stage=decode_start frames=60 median_us=12800 p95_us=1
diagnostic_stage stage=decode frames=60 median_us=2500 p95_us=1
LOG
stages=$(bash "$repo/bench/e2e/stages.sh" "$work/host.log" "$work/missing.log" "$work/viewer.log")
row() { awk -v k="$1" '$1 == k { print (k == "relay" ? $3 : $2) }' <<< "$stages"; }
expect "capture median of medians" 5.00 "$(row capture)"
expect "encode median of an even count" 5.00 "$(row encode)"
expect "relay forward derived" 0.50 "$(row relay)"
expect "receive never below zero" 0.00 "$(row receive)"
expect "decode" 2.50 "$(row decode)"
expect "stage without lines" "-" "$(row present)"

[[ $failures -eq 0 ]] && echo "e2e reports: all passed"
exit $((failures > 0))
