"""Talking to a dexa daemon under test through its control port."""
import json

from fwtest.jsonrpc_peer import jsonrpc_call

# The configuration of the UPnP tests: no mDNS scans of dexa's own during the
# test, a UPnP search every 4 s and descriptions given up after 1 s.
UPNP_EVERY_4S = """\
[mdns]
scan_interval = 3600
[upnp]
scan_interval = 4
timeout = 1
"""


def call(port, method, params=None):
    """One control call, with time enough for a loaded machine."""
    return jsonrpc_call(port, method, params, timeout=60)


def dump(port, path, method):
    """Has the daemon write a table (method: dumpmdns, dumpupnp, ...) to the
    file path and returns what it wrote."""
    rep = call(port, method, str(path))
    assert "result" in rep, rep
    return json.loads(path.read_text())
