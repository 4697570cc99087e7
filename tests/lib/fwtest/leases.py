"""DHCP leases the router gave, as dexa and lanprobe learn them: through
dexa's control port (dhcpimport as root, as the keel core's records come:
dexa takes leases only from root, its own user and the keel core's table,
never from another local user), and for lanprobe from the keel core's
client table, which it reads at /proc/keel/mac_info."""
import json
import os
import subprocess
import time

from fwtest import ctlport


def lease(port, mac, v4, host="leased", v6=None):
    """Hands dexa (control port `port`) the lease of v4 (and v6 when given)
    to mac, the device having given the host name host (None: none)."""
    rec = {"m": mac, "v4": v4, "lt": int(time.time()) - 60}
    if host is not None:
        rec["h"] = host
    if v6 is not None:
        rec["v6"] = v6
    rep = ctlport.call(port, "dhcpimport", "d " + json.dumps(rec))
    assert rep.get("result") == "Import successful", rep


# Run by sh: a /proc of its own whose entries lead to the real ones, with
# the keel core's two files added, then the program.
_SCRIPT = r"""
set -e
mkdir -p /tmp/keel-proc/real /tmp/keel-proc/fake
mount -t tmpfs keel-proc /tmp/keel-proc/fake
mount --rbind /proc /tmp/keel-proc/real
for e in /proc/*; do ln -s "/tmp/keel-proc/real/${e#/proc/}" "/tmp/keel-proc/fake/${e#/proc/}"; done
mkdir /tmp/keel-proc/fake/keel
printf '%s' "$1" > /tmp/keel-proc/fake/keel/mac_info
: > /tmp/keel-proc/fake/keel/mac_ctrl
mount --bind /tmp/keel-proc/fake /proc
shift
exec "$@"
"""


def run_with_keel_table(leases, argv, timeout=120):
    """Runs argv (a program and its arguments) with the keel core's client
    table holding the leases [(mac, IPv4 address)] or [(mac, IPv4 address,
    seconds since the client was last seen)] (default 60), in a mount
    namespace of its own: there /proc is a folder whose entries lead to the
    real ones, with keel/mac_info (one page of the table) and keel/mac_ctrl
    added. Returns the CompletedProcess (output as text)."""
    now = int(time.time())
    page = {"s": 0, "x": 1, "e": [{"m": l[0], "v4": l[1],
                                  "lt": now - (l[2] if len(l) > 2 else 60),
                                  "d": {"h": "leased"}} for l in leases]}
    return subprocess.run(["unshare", "-m", "--propagation", "private", "sh", "-c", _SCRIPT,
                           "sh", json.dumps(page)] + [str(a) for a in argv],
                          capture_output=True, text=True, timeout=timeout)
