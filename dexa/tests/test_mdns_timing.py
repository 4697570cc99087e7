"""When dexa's mDNS rows go: a goodbye (TTL 0) at the next clean pass, a
row at the first clean pass after its TTL, whatever the discovery pass is
doing. The discovery pass waits for answers until 5 s, then 10 s, pass in
quiet, and every datagram on its sockets starts a new wait: a responder
that keeps answering holds a pass for a minute and a half. Here one does
(it answers every query of the router's, unicast, once a second, for as
long as the test runs), and another host announces host records while the
pass is held: its goodbye and its short-lived record go within a few clean
passes (every second), and its long-lived record stays. dexa runs in the
test's own namespace on the switch bridge."""
import select
import subprocess
import time

import fwtest
from fwtest.dexalan import DexaLan

PORT = 34674

# The responder at sys.argv[1]: once its input says "go", says "query" on
# its output at the router's next query (a question from a port other than
# 5353), then answers the latest such query's sender once a second with an
# enumeration answer, until its input closes.
CHATTY = r"""
import os, socket, sys, threading, time
from fwtest.dnswire import name, packet, rr
me = sys.argv[1]
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
s.bind(("", 5353))
s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
             socket.inet_aton("224.0.0.251") + socket.inet_aton(me))
go = threading.Event()
def stop_at_eof():
    for line in sys.stdin:
        if line.strip() == "go":
            go.set()
    os._exit(0)
threading.Thread(target=stop_at_eof, daemon=True).start()
asker = []
def listen():
    while True:
        data, src = s.recvfrom(2048)
        if go.is_set() and src[1] != 5353 and len(data) >= 12 and data[4:6] != b"\0\0":
            if not asker:
                print("query", flush=True)
            asker[:] = [src]
threading.Thread(target=listen, daemon=True).start()
answer = packet([rr("_services._dns-sd._udp.local", 12, 4500, name("_chat._tcp.local"))])
print("ready", flush=True)
while True:
    if asker:
        s.sendto(answer, asker[0])
    time.sleep(1)
"""

# A host at sys.argv[1] announcing, for each line "NAME TTL" of its input,
# the A record NAME.local of its address with that TTL.
ANNOUNCER = r"""
import socket, sys
from fwtest.dnswire import packet, rr
me = sys.argv[1]
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(me))
s.bind((me, 5353))
print("ready", flush=True)
for line in sys.stdin:
    n, ttl = line.split()
    s.sendto(packet([rr(n + ".local", 1, int(ttl), socket.inet_aton(me))]), ("224.0.0.251", 5353))
"""


def targets(lan):
    return [t["name"] for t in lan.dump().get("Targets", [])]


def line_within(p, seconds):
    """The next line of p's output, or None after seconds."""
    r, _, _ = select.select([p.stdout], [], [], seconds)
    return p.stdout.readline().strip() if r else None


def test_goodbyes_and_expiries_keep_their_time_while_a_pass_is_held(tmp_path):
    with DexaLan(tmp_path, PORT, ["chatty", "host"],
                 "[mdns]\nscan_interval = 20\nclean_interval = 1\n"
                 "[upnp]\nscan_interval = 3600\n") as lan:
        chatty = lan.peer(lan[0], "-c", CHATTY, lan[0].ip, stdin=subprocess.PIPE)
        host = lan.peer(lan[1], "-c", ANNOUNCER, lan[1].ip, stdin=subprocess.PIPE)

        def announce(n, ttl):
            host.stdin.write("%s %d\n" % (n, ttl))
            host.stdin.flush()

        # Clean passes begin 30 s after the start (1.5 scan intervals), then
        # one a second. The first pass after that (within one scan
        # interval) is held by the responder's answers for over a minute.
        time.sleep(31)
        chatty.stdin.write("go\n")
        chatty.stdin.flush()
        assert line_within(chatty, 60) == "query"
        begun = time.monotonic()
        for n in ("tm-bye", "tm-stay"):
            announce(n, 3600)
        announce("tm-short", 4)
        assert fwtest.wait_for(lambda: {"tm-bye.local", "tm-stay.local", "tm-short.local"}
                               <= set(targets(lan)), 20, step=0.2), lan.dump()
        announce("tm-bye", 0)
        said = time.monotonic()
        # Gone at a clean pass after the goodbye (one a second); a routine
        # thread held by the pass would keep it for the rest of the pass,
        # over twenty seconds more however quick the machine.
        assert fwtest.wait_for(lambda: "tm-bye.local" not in targets(lan), 60, step=0.2)
        bye = time.monotonic() - said
        print("goodbye taken %.1f s after it was said" % bye)
        assert bye < 15
        # The 4 s record: gone at the first clean pass after its time.
        assert fwtest.wait_for(lambda: "tm-short.local" not in targets(lan), 60, step=0.2)
        print("4 s record gone %.1f s after the goodbye" % (time.monotonic() - said))
        assert time.monotonic() - said < 15
        # The pass was held all along, and the long-lived record stays.
        assert time.monotonic() - begun < 25
        assert "tm-stay.local" in targets(lan), lan.dump()
        for p in (chatty, host):
            p.stdin.close()
