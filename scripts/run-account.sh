#!/usr/bin/env bash
# The whole system on one machine: the local stand-in account service and a relay that requires
# its leases. `make run-account` runs the three steps in order:
#   scripts/run-account.sh init            makes (or reuses) the service's data folder
#   scripts/run-account.sh settings-file   prints the release settings file the console and agent
#                                          programs are then built with
#   scripts/run-account.sh start           starts the service and the relay (Ctrl+C stops both)
# ACCOUNT_LISTEN (default 127.0.0.1:38590) is where the service listens, RELAY_PORT (38580) the
# relay's port; both are written into the settings file, so a change means a rebuild.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
service=$repo/build/programs/brenmarlow-local-account
server=$repo/build/programs/BrenmarlowServer
console=$repo/build-account/programs/BrenmarlowControl
listen=${ACCOUNT_LISTEN:-127.0.0.1:38590}
port=${RELAY_PORT:-38580}

if ! [[ $port =~ ^[0-9]+$ ]] || ((10#$port < 1 || 10#$port > 65535)); then
  echo "run-account: RELAY_PORT must be a port number from 1 to 65535" >&2
  exit 1
fi
port=$((10#$port))
relay_host=${listen%:*}
relay_endpoint=$relay_host:$port

source "$repo/scripts/data-dir.sh"
account_dir=$data_dir/local-account

require_program() {
  if [[ ! -x $1 ]]; then
    echo "run-account: $1 is not built; run 'make run-account'" >&2
    exit 1
  fi
}

case ${1:-} in
  init)
    require_program "$service"
    umask 077
    mkdir -p -- "$data_dir"
    "$service" --data-dir "$account_dir" --listen "$listen" --relay-endpoint "$relay_endpoint" \
      --init
    ;;
  settings-file)
    printf '%s\n' "$account_dir/release.conf"
    ;;
  start)
    require_program "$service"
    require_program "$server"
    require_program "$console"
    ;;
  *)
    echo "usage: scripts/run-account.sh init|settings-file|start" >&2
    exit 2
    ;;
esac
[[ $1 == start ]] || exit 0

service_pid=
relay_pid=
stop() {
  trap - INT TERM EXIT
  [[ -n $relay_pid ]] && kill -TERM "$relay_pid" 2>/dev/null
  [[ -n $service_pid ]] && kill -TERM "$service_pid" 2>/dev/null
  wait 2>/dev/null
}
trap 'stop; exit 0' INT TERM
trap stop EXIT

# The service's lines pass through; its ready line, which names the settings files, is also kept
# in a private folder for this shell.
state=$(mktemp -d "${TMPDIR:-/tmp}/run-account.XXXXXX")
"$service" --data-dir "$account_dir" --listen "$listen" --relay-endpoint "$relay_endpoint" > >(
  trap '' INT
  while IFS= read -r line; do
    printf '%s\n' "$line"
    if [[ $line == "ready origin="* && ! -e $state/ready ]]; then
      printf '%s\n' "$line" > "$state/ready.partial" && mv "$state/ready.partial" "$state/ready"
    fi
  done
) &
service_pid=$!
until [[ -e $state/ready ]]; do
  if ! kill -0 "$service_pid" 2>/dev/null; then
    rm -rf -- "$state"
    echo "run-account: the account service did not start" >&2
    exit 1
  fi
  sleep 0.1
done
IFS= read -r ready < "$state/ready"
rm -rf -- "$state"
origin=${ready#ready origin=}
origin=${origin%% *}
relay_config=${ready##*relay_config=}

"$server" --config "$relay_config" --listen "$relay_endpoint" --no-discovery &
relay_pid=$!

cat <<EOF
run-account: the local account service answers at $origin and the relay that requires its
run-account: leases listens on $relay_endpoint (Ctrl+C stops both). Next, on an X display:
  1. Start the console and register an account ("注册新账号"), then sign in:
       $console
  2. Open the settings panel (the gear beside your user name) and press
     "生成被控端 / Agent EXE": the console writes BrenmarlowAgentSetup and shows where.
  3. Install it as root on this PC (or any PC that reaches $relay_host), from the shell of the
     normal (non-root) user signed in on the display: the code is never shown to root.
       sudo DISPLAY=\$DISPLAY XAUTHORITY=\$XAUTHORITY BRENMARLOW_SESSION_UID=\$(id -u) <that file>
     The agent shows a pairing code on the screen (README: "Trying the whole system on one
     machine" says more).
  4. Press your user name in the console, type the code beside "Agent 配对码", press
     "检查并配对" and confirm: the PC's screen joins the wall as a live tile.
The account service is a stand-in for trying the system: a real deployment runs its own.
EOF
wait -n "$service_pid" "$relay_pid" || true
echo "run-account: a program ended; stopping the other" >&2
