#!/usr/bin/env python3
"""Runs a Type=notify service's command as systemd would, for the package test.

usage: notify_run.py ROOT USER TIMEOUT UNTIL COMMAND...

Starts COMMAND inside the root folder ROOT (chroot) as USER (with the user's
groups, HOME and a clean environment), with NOTIFY_SOCKET naming a socket of
its own. Once the command has sent READY=1 and has printed a line that
contains UNTIL (within TIMEOUT seconds), sends it SIGTERM, as `systemctl
stop` does, and waits for it to exit (TIMEOUT seconds again). Copies the
command's output and prints every notification as "notify: TEXT" on standard
output; exits with the command's status, or 1 when READY=1 or UNTIL never
came or the command did not end.
"""

import os
import signal
import socket
import subprocess
import sys
import threading
import time


def main():
    root, user, timeout, until = sys.argv[1], sys.argv[2], float(sys.argv[3]), sys.argv[4]
    command = sys.argv[5:]
    # The user as the scratch root knows it, not as this machine does.
    with open(os.path.join(root, "etc/passwd")) as passwd:
        fields = next(line.split(":") for line in passwd if line.startswith(user + ":"))
    uid, gid, home = int(fields[2]), int(fields[3]), fields[5]
    with open(os.path.join(root, "etc/group")) as group:
        groups = [int(f[2]) for f in (line.rstrip("\n").split(":") for line in group)
                  if user in f[3].split(",")]

    # An abstract socket: reachable from inside the chroot by its name alone.
    name = "korvid-package-test-%d" % os.getpid()
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    listener.bind("\0" + name)

    def enter():
        os.chroot(root)
        os.chdir("/")
        os.setgroups([gid] + groups)
        os.setgid(gid)
        os.setuid(uid)

    environment = {"PATH": "/usr/local/bin:/usr/bin:/bin", "HOME": home, "USER": user,
                   "LOGNAME": user, "LC_ALL": "C.UTF-8", "NOTIFY_SOCKET": "@" + name}
    core = subprocess.Popen(command, preexec_fn=enter, env=environment, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    seen = threading.Event()
    # Two threads print: each line goes out whole, under this lock, so a
    # notification never lands in the middle of the command's line.
    output = threading.Lock()

    def say(line):
        with output:
            sys.stdout.write(line if line.endswith("\n") else line + "\n")
            sys.stdout.flush()

    def copy_output():
        for raw in core.stdout:
            line = raw.decode(errors="replace")
            say(line)
            if until in line:
                seen.set()

    copier = threading.Thread(target=copy_output)
    copier.start()

    def wait_for(message, deadline):
        """Prints notifications until MESSAGE; False at the deadline, or once
        the command has ended and its last notifications are read."""
        while time.monotonic() < deadline:
            ended = core.poll() is not None
            listener.settimeout(0 if ended else 0.1)
            try:
                data = listener.recv(4096).decode(errors="replace")
            except (socket.timeout, BlockingIOError):
                if ended:
                    return False
                continue
            for line in data.splitlines():
                say("notify: " + line)
                if line == message:
                    return True
        return False

    deadline = time.monotonic() + timeout
    ready = wait_for("READY=1", deadline)
    while not seen.wait(0.1) and core.poll() is None and time.monotonic() < deadline:
        pass
    if core.poll() is None:
        core.send_signal(signal.SIGTERM)
        wait_for("STOPPING=1", time.monotonic() + timeout)
    try:
        status = core.wait(timeout)
    except subprocess.TimeoutExpired:
        core.kill()
        core.wait()
        print("notify_run: the command did not end after SIGTERM", file=sys.stderr)
        status = 1
    copier.join()
    if not ready or not seen.is_set():
        print("notify_run: no READY=1" if not ready else "notify_run: no line with " + until,
              file=sys.stderr)
        return 1
    return status


if __name__ == "__main__":
    sys.exit(main())
