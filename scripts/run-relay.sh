#!/usr/bin/env bash
# Starts BrenmarlowServer in the console on 127.0.0.1 (port $RELAY_PORT, default 38580) with a
# relay token kept in the user's data directory, generated on first use.
# Usage: scripts/run-relay.sh [path to BrenmarlowServer]
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
server=${1:-$repo/build/programs/BrenmarlowServer}
port=${RELAY_PORT:-38580}

if [[ ! -x $server ]]; then
  echo "run-relay: $server is not built; run 'make build' first" >&2
  exit 1
fi
if ! [[ $port =~ ^[0-9]+$ ]] || ((10#$port < 1 || 10#$port > 65535)); then
  echo "run-relay: RELAY_PORT must be a port number from 1 to 65535" >&2
  exit 1
fi
port=$((10#$port))

source "$repo/scripts/data-dir.sh"
umask 077
mkdir -p -- "$data_dir"
token_file=$data_dir/relay.token

if [[ -L $token_file ]]; then
  echo "run-relay: $token_file is a symbolic link; refusing to use it as the relay token" >&2
  exit 1
fi
if [[ ! -e $token_file ]]; then
  # Created exclusively and without following links, readable by its owner only; the token never
  # passes through a command line or the terminal.
  perl -MFcntl -e '
    my $path = shift;
    open(my $random, "<:raw", "/dev/urandom") or die "run-relay: cannot open /dev/urandom: $!\n";
    my $count = read($random, my $bytes, 32);
    die "run-relay: cannot read /dev/urandom\n" unless defined $count && $count == 32;
    sysopen(my $out, $path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)
      or die "run-relay: cannot create $path: $!\n";
    my $line = unpack("H*", $bytes) . "\n";
    syswrite($out, $line) == length($line) or die "run-relay: cannot write $path: $!\n";
    close($out) or die "run-relay: cannot write $path: $!\n";
  ' "$token_file"
  echo "run-relay: generated a new relay token in $token_file"
elif [[ ! -f $token_file ]]; then
  echo "run-relay: $token_file is not a regular file" >&2
  exit 1
fi

client=$(cd "$(dirname "$server")" && pwd)/BrenmarlowClient
# Quoted for a shell, so that the printed commands work as pasted whatever the paths hold.
# Files a viewer sends land in the data directory's "received" folder (made on the first file).
printf -v host_command \
  '%q --mode host --device my-pc --server 127.0.0.1:%s --token-file %q --receive-dir %q' \
  "$client" "$port" "$token_file" "$data_dir/received"
printf -v viewer_command \
  '%q --mode viewer --device my-viewer --target my-pc --server 127.0.0.1:%s --token-file %q' \
  "$client" "$port" "$token_file"

cat <<EOF
run-relay: starting BrenmarlowServer on 127.0.0.1:$port (Ctrl+C stops it).
run-relay: clients connect with --server 127.0.0.1:$port --token-file $token_file
EOF
# The relay's lines pass through; once it listens, the commands that use it follow. The relay
# takes this shell's place (Ctrl+C and SIGTERM reach it as before); the reader ignores Ctrl+C
# so that the relay's own stop lines still reach the terminal.
exec "$server" --listen "127.0.0.1:$port" --token-file "$token_file" --no-discovery > >(
  trap '' INT
  told=0
  while IFS= read -r line; do
    printf '%s\n' "$line"
    if ((told == 0)) && [[ $line == *"listening on 127.0.0.1:$port" ]]; then
      told=1
      cat <<EOF
run-relay: ready. In another terminal on an X display, share that display's screen:
  $host_command
run-relay: and watch it in a window:
  $viewer_command
EOF
    fi
  done
)
