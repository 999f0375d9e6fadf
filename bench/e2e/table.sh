#!/usr/bin/env bash
# Prints the peerbench results file (results.tsv) as the side-by-side table: contender, workload,
# frames per second, latency p50/p95, MB/s to the viewer, CPU % (of one core) of host, relay and
# viewer, and the harness's notes. The custom contender is Brenmarlow.
# Usage: bench/e2e/table.sh RESULTS.tsv
set -euo pipefail
[[ $# -eq 1 && -r $1 ]] || { echo "usage: table.sh RESULTS.tsv" >&2; exit 2; }

awk -F'\t' '
  NR == 1 { for (i = 1; i <= NF; i++) col[$i] = i; next }
  function v(name) { return (name in col) ? $col[name] : "?" }
  function cell(x) { return (x == "" ? "-" : x) }
  BEGIN {
    printf "%-11s %-7s %6s %13s %8s %7s %7s %7s  %s\n", "contender", "workload", "fps",
           "p50/p95 ms", "MB/s", "host%", "relay%", "view%", "note"
  }
  {
    name = v("contender"); if (name == "custom") name = "brenmarlow"
    printf "%-11s %-7s %6s %13s %8s %7s %7s %7s  %s\n", name, v("workload"), cell(v("fps")),
           cell(v("lat_p50_ms")) "/" cell(v("lat_p95_ms")), cell(v("down_MBps")),
           cell(v("server_cpu")), cell(v("relay_cpu")), cell(v("viewer_cpu")), v("note")
  }' "$1"
