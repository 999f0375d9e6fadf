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

if [[ -n ${BRENMARLOW_DATA_DIR:-} ]]; then
  data_dir=$BRENMARLOW_DATA_DIR
elif [[ -n ${XDG_DATA_HOME:-} ]]; then
  data_dir=$XDG_DATA_HOME/Brenmarlow
else
  data_dir=$HOME/.local/share/Brenmarlow
fi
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

cat <<EOF
run-relay: starting BrenmarlowServer on 127.0.0.1:$port (Ctrl+C stops it).
run-relay: clients connect with --server 127.0.0.1:$port --token-file $token_file
EOF
exec "$server" --listen "127.0.0.1:$port" --token-file "$token_file" --no-discovery
