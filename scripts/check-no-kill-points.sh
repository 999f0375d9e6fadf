#!/usr/bin/env bash
# Fails when a build's installer carries a crash-test kill point: their names are taken from the
# sources, and looked for in the installer program when the build has one, else in every
# installer library (the program links nothing else that could hold them).
# Usage: scripts/check-no-kill-points.sh <build dir>
set -euo pipefail
build=${1:?usage: check-no-kill-points.sh <build dir>}
cd "$(dirname "$0")/.."
mapfile -t names < <(grep -rhoE --exclude=kill_point.h 'BRENMARLOW_KILL_POINT\("[^"]+"\)' agent_installer \
  | sed -E 's/.*\("([^"]+)"\)/\1/' | sort -u)
if [ "${#names[@]}" -eq 0 ]; then
  echo "check-no-kill-points: no kill point found in the sources" >&2
  exit 1
fi
mapfile -t binaries < <(find "$build/programs" -maxdepth 1 -type f -name 'BrenmarlowAgentInstaller' 2>/dev/null)
if [ "${#binaries[@]}" -eq 0 ]; then
  mapfile -t binaries < <(find "$build/agent_installer" -type f -name '*.a' 2>/dev/null)
fi
if [ "${#binaries[@]}" -eq 0 ]; then
  echo "check-no-kill-points: nothing of the installer built under $build" >&2
  exit 1
fi
status=0
for binary in "${binaries[@]}"; do
  for name in "${names[@]}"; do
    if grep -aqF -- "$name" "$binary"; then
      echo "check-no-kill-points: $binary holds the kill point \"$name\"" >&2
      status=1
    fi
  done
done
[ "$status" -eq 0 ] && echo "check-no-kill-points: ${#binaries[@]} installer file(s) hold no kill point"
exit "$status"
