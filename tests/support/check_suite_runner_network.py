"""The suite runner gives each suite a network of its own: a port held on the machine's loopback
is free inside it, and its loopback is up.

    check_suite_runner_network.py <brenmarlow_suite_runner>
"""
import os
import socket
import subprocess
import sys

SKIPPED = 77


def main() -> int:
    if os.geteuid() != 0:
        print("skipped: the runner isolates suites only as root")
        return SKIPPED
    runner = sys.argv[1]
    held = socket.socket()
    held.bind(("127.0.0.1", 0))
    held.listen()
    port = held.getsockname()[1]
    # Takes the held port and connects to itself through loopback.
    suite = (
        "import socket\n"
        "s = socket.socket()\n"
        f"s.bind(('127.0.0.1', {port}))\n"
        "s.listen()\n"
        f"socket.create_connection(('127.0.0.1', {port}), timeout=10).close()\n"
    )
    outside = subprocess.run([sys.executable, "-c", suite], capture_output=True, text=True,
                             timeout=60)
    if outside.returncode == 0:
        print("the port is not held outside the runner, so the check would prove nothing")
        return 1
    inside = subprocess.run([runner, sys.executable, "-c", suite], capture_output=True,
                            text=True, timeout=60)
    held.close()
    if inside.returncode != 0:
        print(f"under the runner the suite met the machine's network (exit {inside.returncode}):")
        print(inside.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
