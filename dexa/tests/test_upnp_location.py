"""dexa's UPnP control point fetches a description only from the device that
answered: a device announcing its own description under every spelling of
its address is described (each location once, with the address it names),
and none of the locations another device announces for a third host, in any
spelling the download's URL parser takes, reaches that host or is stored
(fwtest.locations). dexa runs on the switch of the test's namespace."""
import json
import subprocess
import textwrap

import fwtest
import fwtest.daemon
from fwtest.jsonrpc_peer import jsonrpc_call
from fwtest.locations import LocationLan

PORT = 34640


def found(tmp_path):
    """{location: address} of dexa's dumpupnp ("" when it gives none)."""
    path = tmp_path / "upnp.out"
    rep = jsonrpc_call(PORT, "dumpupnp", str(path), timeout=60)
    assert "result" in rep, rep
    devices = json.loads(path.read_text())["devices"]
    return {d["location"]: d.get("ip", d.get("ip6", "")) for d in devices}


def test_descriptions_only_from_the_answering_device(tmp_path):
    with LocationLan() as lan:
        d = fwtest.daemon.Dexa(tmp_path, PORT, wan="eth9", lan="auto", stdout=subprocess.DEVNULL,
                               extra="[mdns]\nscan_interval = 3600\n[upnp]\n" + textwrap.dedent("""\
                                   scan_interval = 4
                                   timeout = 1
                                   clean_interval = 60
                                   """))
        try:
            d.wait_port(20, step=0.5)
            # Every own location described, and C's answers taken in two
            # passes at least (its redirect is asked for once a pass).
            fwtest.wait_for(lambda: set(lan.own()) <= set(found(tmp_path)) and
                            lan.redirects_served() >= 2, 120, step=0.5)
            assert lan.redirects_served() >= 2, "no two passes took C's answers"
            now = found(tmp_path)
            lan.check_no_foreign(now)
            lan.check_own(now)
        finally:
            d.finish()
