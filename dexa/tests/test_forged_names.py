"""Two hosts announce three devices' mDNS records before the devices speak
(as after a restart of dexa or a night the devices were off): the same
instance names and host names, each squatter's A record its own address,
and a model of its own ("Thief"), every second. The devices: a printer the
router leased an address whose lease gave its mDNS host name, a device
with a fixed address and no lease, and a device the router leased an
address whose lease gave another name than its mDNS host. One squatter
has no lease, the other has one of its own. Once the devices announce
(every two seconds), each device's address holds its own host name and its
own services whatever the squatters go on sending; the squatters' goodbyes
then take only their own records. dexa runs in the test's own namespace on
the switch bridge."""
import os
import subprocess

import fwtest
from fwtest.dexalan import DexaLan

PORT = 34694
HERE = os.path.dirname(os.path.abspath(__file__))

# Announces the services sys.argv[3:] ("instance/host", one _ipp._tcp
# service each, on host.local at this host's address sys.argv[1]) with the
# model sys.argv[2], every sys.argv[3] seconds, all records TTL 4500 (SRV
# and A 120 for the model "Office"). Prints "ready", then the number of
# each round. A line on its input: goodbyes (TTL 0) of every record, three
# times, then "gone".
PEER = r"""
import socket, sys, threading, time
sys.path.insert(0, %r)
from flood_peer import MDNS4, send_from
from fwtest.dnswire import name, packet, rr, srv
me, model, period = sys.argv[1], sys.argv[2], float(sys.argv[3])
services = [s.split("/") for s in sys.argv[4:]]
def message(ttl):
    recs = []
    short = ttl if ttl == 0 or model != "Office" else 120
    for inst, host in services:
        full = "%%s._ipp._tcp.local" %% inst
        recs += [rr("_services._dns-sd._udp.local", 12, ttl, name("_ipp._tcp.local")),
                 rr("_ipp._tcp.local", 12, ttl, name(full)),
                 rr(full, 33, short, srv(631, host + ".local")),
                 rr(full, 16, ttl, bytes([3 + len(model)]) + b"ty=" + model.encode()),
                 rr(host + ".local", 1, short, socket.inet_aton(me))]
    return packet(recs)
bye = threading.Event()
threading.Thread(target=lambda: (sys.stdin.readline(), bye.set()), daemon=True).start()
print("ready", flush=True)
n = 0
while not bye.is_set():
    send_from(me, 5353, 0, message(4500), MDNS4)
    n += 1
    print(n, flush=True)
    bye.wait(period)
for _ in range(3):
    send_from(me, 5353, 0, message(0), MDNS4)
    time.sleep(0.2)
print("gone", flush=True)
time.sleep(3600)
""" % HERE

# Each device: its node, address, service, and the host name its lease
# gave (None: no lease).
DEVICES = [("printer", "10.77.0.1", "Printer/printer", "printer"),
           ("mfp", "10.77.0.2", "MFP/mfp", None),
           ("speaker", "10.77.0.3", "Speaker/speaker", "living-room")]
SQUATTERS = [("squat1", "10.77.0.4", None), ("squat2", "10.77.0.5", "laptop")]
MDNS_SCAN_4S = "[mdns]\nscan_interval = 4\nclean_interval = 1\n[upnp]\nscan_interval = 3600\n"


def own(m, addr, service):
    """Whether the dump m holds the device's own: its host name at its
    address, and a copy of its instance with its model and that host."""
    inst, host = service.split("/")
    at = any(t["name"] == host + ".local" and t.get("ip") == addr
             for t in m.get("Targets", []))
    mine = any(d["domain"] == inst + "._ipp._tcp.local" and
               d.get("txt_record") == {"ty": "Office"} and
               any(s["target"] == host + ".local" for s in d.get("srv_records", []))
               for d in m.get("DNs", []))
    return at and mine


def devices_own(lan):
    m = lan.dump()
    return [own(m, addr, svc) for _, addr, svc, _ in DEVICES], m


def test_names_announced_first_by_other_hosts_leave_each_device_its_own(tmp_path):
    names = [d[0] for d in DEVICES] + [s[0] for s in SQUATTERS]
    with DexaLan(tmp_path, PORT, names, MDNS_SCAN_4S) as lan:
        for k, (_, addr, _, host) in enumerate(DEVICES):
            if host is not None:
                lan.lease(lan[k].mac, addr, host=host)
        lan.lease(lan[4].mac, "10.77.0.5", host="laptop")
        services = [d[2] for d in DEVICES]
        squatters = [lan.peer(lan[3 + k], "-c", PEER, addr, "Thief", "1", *services,
                              stdin=subprocess.PIPE)
                     for k, (_, addr, _) in enumerate(SQUATTERS)]
        # Both squatters' names are stored before any device speaks.
        assert fwtest.wait_for(lambda: sum(
            1 for d in lan.dump().get("DNs", []) if d.get("txt_record") == {"ty": "Thief"}) >= 3,
            60, step=0.5), lan.dump()
        for k, (_, addr, svc, _) in enumerate(DEVICES):
            lan.peer(lan[k], "-c", PEER, addr, "Office", "2", svc, stdin=subprocess.PIPE)
        assert fwtest.wait_for(lambda: all(devices_own(lan)[0]), 90, step=0.5), \
            (lan.dump(), lan.log()[-2000:])
        # Ten of each squatter's rounds more, every device whole at each look.
        for _ in range(10):
            for s in squatters:
                s.stdout.readline()
            got, m = devices_own(lan)
            assert all(got), (got, m)
        # Their goodbyes take their own records only.
        for s in squatters:
            s.stdin.write("bye\n")
            s.stdin.flush()
        for s in squatters:
            assert fwtest.wait_for(lambda: s.stdout.readline().strip() == "gone", 60, step=0)
        assert fwtest.wait_for(lambda: not any(
            d.get("txt_record") == {"ty": "Thief"} for d in lan.dump().get("DNs", [])),
            60, step=0.5), lan.dump()
        got, m = devices_own(lan)
        assert all(got), (got, m)
        print("devices whole through 10 squatter rounds and their goodbyes")
