"""Pieces shared by the benchmark scripts of this directory."""

import os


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
