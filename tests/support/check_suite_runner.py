"""What the suite runner gives a suite, checked from outside it: a network of its own (a port held
on the machine's loopback is free inside it, and its loopback is up), and a checkout below /tmp
stays visible under the suite's own /tmp.

    check_suite_runner.py <brenmarlow_suite_runner>
"""
import os
import shutil
import socket
import subprocess
import sys
import tempfile

SKIPPED = 77


def run(command):
    return subprocess.run(command, capture_output=True, text=True, timeout=60)


def network_failure(runner):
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
    try:
        if run([sys.executable, "-c", suite]).returncode == 0:
            return "the port is not held outside the runner, so the check would prove nothing"
        inside = run([runner, sys.executable, "-c", suite])
    finally:
        held.close()
    if inside.returncode != 0:
        return f"the suite met the machine's network (exit {inside.returncode}):\n{inside.stderr}"
    return None


def checkout_failure(runner):
    checkout = tempfile.mkdtemp(prefix="brenmarlow-runner-check-", dir="/tmp")
    try:
        os.makedirs(os.path.join(checkout, "build"))
        suite = os.path.join(checkout, "build", "suite")
        with open(suite, "w") as script:
            script.write('#!/bin/sh\nexec cat "$(dirname "$0")/../source.txt"\n')
        os.chmod(suite, 0o755)
        with open(os.path.join(checkout, "source.txt"), "w") as source:
            source.write("beside the build\n")
        inside = run([runner, suite])
    finally:
        shutil.rmtree(checkout)
    if inside.returncode != 0 or inside.stdout != "beside the build\n":
        return f"a suite below /tmp did not run (exit {inside.returncode}):\n{inside.stderr}"
    return None


def main():
    if os.geteuid() != 0:
        print("skipped: the runner isolates suites only as root")
        return SKIPPED
    probe = run([sys.argv[1], "/bin/true"])
    if "unguarded" in probe.stderr:
        print("skipped: this machine refuses the runner its namespaces")
        return SKIPPED
    failures = [text for text in (network_failure(sys.argv[1]), checkout_failure(sys.argv[1]))
                if text]
    for text in failures:
        print(text)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
