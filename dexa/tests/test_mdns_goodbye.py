"""dexa's mDNS stores against a host that says goodbye for another device's
records: a printer announces its two services once (nine records), and
another host sends, from its own address with a plain UDP socket, the
printer's very records with TTL 1 for a while, then with TTL 0 (a
goodbye), twice a second. They are refused (one log line), since only the
device that sent a record may refresh it or say goodbye for it: the
printer keeps every row through the clean passes (every second). The printer's own goodbye, the
honest twin, removes its rows. dexa runs in the test's own namespace on
the switch bridge."""
import os
import subprocess
import sys

import fwtest
from fwtest.dexalan import DexaLan

PORT = 34670
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import flood_peer  # noqa: E402  the printer's announcement and its rows

# Sends the printer's records (printer at sys.argv[1]) from sys.argv[2]:
# with every TTL set to each of sys.argv[3:] in turn, twice a second, or
# once with TTL 0 when sys.argv[3] is "once"; with "sentinel NAME", one
# record of its own instead, twice a second: NAME.local at its address with
# TTL 1. Ends when its standard input closes.
SENDER = r"""
import os, socket, sys, threading, time
sys.path.insert(0, %r)
import flood_peer
from fwtest.dnswire import packet, rr
printer, me, ttls = sys.argv[1], sys.argv[2], sys.argv[3:]
sentinel = ttls[0] == "sentinel"
once = ttls[0] == "once"
ttls = [0] if once or sentinel else [int(t) for t in ttls]
def message(ttl):
    return packet(flood_peer.printer_records(printer, ttl))
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(me))
s.bind((me, 5353))
def stop_at_eof():
    sys.stdin.read()
    os._exit(0)
threading.Thread(target=stop_at_eof, daemon=True).start()
print("ready", flush=True)
while True:
    for t in ttls:
        if sentinel:
            s.sendto(packet([rr(sys.argv[4] + ".local", 1, 1, socket.inet_aton(me))]),
                     ("224.0.0.251", 5353))
        else:
            s.sendto(message(t), ("224.0.0.251", 5353))
    if once:
        break
    time.sleep(0.5)
""" % HERE


def rows(lan):
    return flood_peer.printer_rows(lan.dump(), "10.77.0.1")


def targets(lan):
    return [t["name"] for t in lan.dump().get("Targets", [])]


def sender(lan, node, *argv):
    """SENDER with argv in node, its input a pipe it ends with."""
    return lan.peer(node, "-c", SENDER, *argv, stdin=subprocess.PIPE)


def clean_pass(lan, node, name):
    """Returns once a clean pass has run: a record of TTL 1, sent from now
    until it is seen stored (however slow the dumps), has been dropped after
    its last refresh."""
    p = sender(lan, node, "-", node.ip, "sentinel", name)
    try:
        assert fwtest.wait_for(lambda: name + ".local" in targets(lan), 30, step=0.2)
        p.stdin.close()
        p.wait(timeout=30)
        assert fwtest.wait_for(lambda: name + ".local" not in targets(lan), 60, step=0.5)
    finally:
        lan.forget(p)


def test_goodbye_only_from_the_device_that_sent_the_records(tmp_path):
    with DexaLan(tmp_path, PORT, ["printer", "thief"],
                 "[mdns]\nscan_interval = 4\nclean_interval = 1\n"
                 "[upnp]\nscan_interval = 3600\n") as lan:
        lan.printer(lan[0], "10.77.0.1", "3600")
        assert fwtest.wait_for(lambda: rows(lan) == 9, 60, step=0.5), lan.dump()
        # A refresh with TTL 1, then (the record would be gone a second
        # later) goodbyes, each from another host: clean passes after them
        # (the sentinel, sent after them, was stored and dropped) find the
        # printer whole.
        for ttl in ("1", "0"):
            thief = sender(lan, lan[1], "10.77.0.1", "10.77.0.2", ttl)
            if ttl == "1":
                clean_pass(lan, lan[1], "sentinel-a")
                thief.stdin.close()
                thief.wait()
            for n in range(2):
                clean_pass(lan, lan[1], "sentinel-%s-%d" % (ttl, n))
                assert rows(lan) == 9, (ttl, lan.dump())
            if ttl == "0":
                thief.stdin.close()
                thief.wait()
        assert "mDNS refreshes and goodbyes from" in lan.log(), lan.log()
        # The printer's own goodbye is taken.
        lan.peer(lan[0], "-c", SENDER, "10.77.0.1", "10.77.0.1", "once", stdin=subprocess.PIPE)
        assert fwtest.wait_for(lambda: rows(lan) == 0, 60, step=0.5), lan.dump()
