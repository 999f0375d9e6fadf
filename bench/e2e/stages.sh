#!/usr/bin/env bash
# Per-stage medians of one Brenmarlow run from its diagnostic lines (BRENMARLOW_DIAGNOSTIC_TIMING):
# every "diagnostic_stage stage=NAME frames=N median_us=M p95_us=P" line is one second of one
# stage; the table shows, per stage, the median of those per-second medians in milliseconds.
# Measured stages: capture, conversion, encode (host), publish (offer to socket write done),
# decode, present (submission to painted). Ages since the capture stamp give the rest:
# host_road (at offer), arrival (viewer queues the frame), decode_start (decode thread takes it);
# relay forward = arrival - host_road - publish, receive = decode_start - arrival.
# Usage: bench/e2e/stages.sh LOG...
set -euo pipefail
[[ $# -ge 1 ]] || { echo "usage: stages.sh LOG..." >&2; exit 2; }

# A log that is missing (a process that never started) only leaves its stages empty.
logs=()
for log in "$@"; do [[ -r $log ]] && logs+=("$log"); done
[[ ${#logs[@]} -gt 0 ]] || logs=(/dev/null)
awk '
  match($0, /diagnostic_stage stage=[a-z_]+ frames=[0-9]+ median_us=[0-9]+/) {
    n = split(substr($0, RSTART, RLENGTH), f, /[ =]/)
    stage = f[3]; count[stage]++; value[stage, count[stage]] = f[7] + 0; frames[stage] += f[5]
  }
  function median(stage,   n, i, j, t, a) {
    n = count[stage]
    if (n == 0) return -1
    for (i = 1; i <= n; i++) a[i] = value[stage, i]
    for (i = 2; i <= n; i++) { t = a[i]; for (j = i - 1; j >= 1 && a[j] > t; j--) a[j + 1] = a[j]; a[j + 1] = t }
    return (n % 2) ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
  }
  function show(label, us, how) {
    if (us < 0) printf "  %-14s %8s  %s\n", label, "-", "no timing lines"
    else printf "  %-14s %8.2f  %s\n", label, us / 1000, how
  }
  END {
    split("capture conversion encode publish host_road arrival decode_start decode present", order, " ")
    for (i = 1; i <= 9; i++) m[order[i]] = median(order[i])
    show("capture", m["capture"], "grab of a changed frame")
    show("conversion", m["conversion"], "BGRA to NV12")
    show("encode", m["encode"], "H.264 encode")
    show("publish", m["publish"], "offer to socket write done")
    relay = (m["arrival"] < 0 || m["host_road"] < 0 || m["publish"] < 0) ? -1 : m["arrival"] - m["host_road"] - m["publish"]
    if (relay < 0 && m["arrival"] >= 0 && m["host_road"] >= 0 && m["publish"] >= 0) relay = 0  # below the stamp resolution
    show("relay forward", relay, "derived: arrival - host_road - publish")
    receive = (m["decode_start"] < 0 || m["arrival"] < 0) ? -1 : m["decode_start"] - m["arrival"]
    if (receive < 0 && m["decode_start"] >= 0 && m["arrival"] >= 0) receive = 0
    show("receive", receive, "derived: queue hand-over to the decode thread")
    show("decode", m["decode"], "H.264 decode to BGRA")
    show("present", m["present"], "submission to painted")
    show("(host_road)", m["host_road"], "age at offer since the capture stamp")
    show("(arrival)", m["arrival"], "age when the viewer queued it")
  }' "${logs[@]}"
