"""Pieces shared by the benchmark scripts of this directory."""

import os
import signal
import subprocess


def own_by_mosquitto(path):
    """Mosquitto started as root drops to its own user before it reads the password and ACL files
    and writes its persistence file: its directory becomes that user's."""
    try:
        import pwd
        ent = pwd.getpwnam("mosquitto")
    except KeyError:
        return
    for root, dirs, files in os.walk(path):
        for name in [root] + [os.path.join(root, n) for n in dirs + files]:
            os.chown(name, ent.pw_uid, ent.pw_gid)


def stop_process(proc, timeout):
    """SIGTERM, then SIGKILL if the process has not ended within `timeout` seconds."""
    if proc and proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
