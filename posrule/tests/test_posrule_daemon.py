"""posrule as its host runs it, in a namespace, against python peers: the
AFC daemon, the mobile daemon, eapd and the GNSS daemon's FIFOs."""
import os
import time
import urllib.parse

import pynmea2
import pytest

from fwtest import sh

from posrule_peers import (AfcDaemon, GnssDaemon, Host, MobileDaemon, SurveySink, afc_request,
                           cache_settings, eapd_event, gga, read_settings, unc, write_settings)

PHONE_IP = "10.99.0.20"
PHONE_MAC = "02:11:22:33:44:55"


@pytest.fixture
def peers():
    made = []
    yield made
    for p in reversed(made):
        p.close() if hasattr(p, "close") else p.stop()


def start(tmp_path, peers, settings, options=()):
    host = Host(tmp_path, settings, options)
    peers.append(host)
    return host


def distance(rssi, margin, lf=9.74036269, l5=61.2366539, indoor=True):
    """The path-loss model with the default RF record, from its definition."""
    loss = 20 + 0 + 0 - rssi - margin - 4 - 5
    if indoor and loss > l5:
        return 10 ** ((loss - 20 * lf + 24.46395035 + 147.55) / 55)
    return 10 ** (loss / 20 - lf + 7.3775)


def test_cached_location_answered_at_once(tmp_path, peers):
    settings = write_settings(tmp_path, **cache_settings(48.5, 11.25, 200, 150, 30, height=512, htype=1))
    host = start(tmp_path, peers, settings)
    afc = AfcDaemon()
    peers.append(afc)
    # At once: before the request's 10 s window could end (its end is
    # when an answer without a fix would come).
    afc.send(afc_request(42, cached=1, duration=10))
    r = afc.receive(9)
    assert r is not None
    assert (r["type"], r["length"], r["seq"], r["status"]) == (0x4000, 224, 42, 0)
    assert abs(r["time"] - time.time()) < 60
    assert (r["lat"], r["lon"], r["major"], r["minor"], r["height"], r["htype"], r["vert"]) == \
        (48.5, 11.25, 200, 150, 512, 1, 30)
    assert r["zero"]
    assert afc.receive(0.3) is None
    assert "Err:" not in host.output


def test_phone_path(tmp_path, peers):
    # The phone's ARP entry, on a LAN bridge of the test's own namespace.
    sh("ip", "link", "add", "br9", "type", "bridge")
    sh("ip", "addr", "add", "10.99.0.1/24", "dev", "br9")
    sh("ip", "link", "set", "br9", "up")
    sh("ip", "neigh", "add", PHONE_IP, "lladdr", PHONE_MAC, "dev", "br9", "nud", "permanent")
    driver = tmp_path / "driver"
    driver.write_text(f"sta wl1 {PHONE_MAC} -70\n")
    survey = SurveySink()
    peers.append(survey)
    settings = write_settings(tmp_path, posrule_survey_url=f"http://127.0.0.1:{survey.port}/s")
    md = MobileDaemon()
    peers.append(md)
    start(tmp_path, peers, settings, ["-w", driver, "-i", "wl0:2", "-i", "wl1:1"])
    md.accept()
    afc = AfcDaemon()
    peers.append(afc)

    afc.send(afc_request(5, cached=0, duration=3))
    req = md.request(30)
    assert req == {"size": 156, "type": 0x1000, "length": 140, "seq": 5, "status": 0, "duration": 3,
                   "rest_zero": True}
    md.notify(0, PHONE_IP, b"iPhone 15", (47.25, 8.5, 5.0, 4.0, 20.0, 430.0, 1, 0, 2.0), text2=b"t,2")
    assert afc.receive(0.8) is None  # answered at the end of the window
    r = afc.receive(30)
    assert r is not None
    d1, d2 = distance(-70, 5.0), distance(-70, 18.3)
    assert d1 == pytest.approx(9.2767, abs=1e-3)
    assert (r["type"], r["status"], r["seq"]) == (0x4000, 0, 5)
    assert r["lat"] == 47.25 and r["lon"] == 8.5
    assert r["major"] == pytest.approx(5 + d1 + 10, abs=1e-6)
    assert r["minor"] == pytest.approx(4 + d1 + 10, abs=1e-6)
    assert r["vert"] == pytest.approx(2 + d2 + 10, abs=1e-6)
    stored = read_settings(tmp_path / "committed")
    assert stored["posrule_major_axis"] == f"{5 + d1 + 10:.6f}"
    assert stored["posrule_height_type"] == "1"
    # The survey went out with the phone's own figures and the radio's.
    assert len(survey.received) == 1
    capture = urllib.parse.parse_qs(survey.received[0][2])["capture"][0].split(",")
    assert capture[2:4] == ["47.250000", "8.500000"]
    assert capture[4] == "5.000000"
    assert capture[8:10] == ["-70", "5"]
    assert capture[11:] == ["iPhone 15", "t;2", PHONE_IP]


def test_no_source_answers_status_3(tmp_path, peers):
    host = start(tmp_path, peers, write_settings(tmp_path))
    afc = AfcDaemon()
    peers.append(afc)
    for seq in (1, 2):  # the state stays Idle: the second is answered alike
        afc.send(afc_request(seq, cached=0, duration=10))
        r = afc.receive(9)  # at once, not at the end of the 10 s window
        assert r is not None
        assert (r["type"], r["status"], r["length"], r["seq"]) == (0x4000, 3, 0, seq)
    # The host prints the log line on its own schedule: wait for it.
    host.wait_line(lambda l: "state: 0, event:0, error: -3" in l, 60)


def test_gnss_path(tmp_path, peers):
    gps = GnssDaemon()
    settings = write_settings(tmp_path, posrule_gnss="1")
    start(tmp_path, peers, settings)
    afc = AfcDaemon()
    peers.append(afc)
    afc.send(afc_request(8, cached=0, duration=3))
    assert gps.command(30) == "$pglirm,req_pos,test\n"
    out = os.open("/data/gps/nmeaout", os.O_WRONLY)
    sentence = gga(-33.8568, 151.2153, 58.3)
    os.write(out, (sentence + unc(2.0, 4.0, 3.0, 12.5)).encode())
    r = afc.receive(30)
    os.close(out)
    assert r is not None
    oracle = pynmea2.parse(sentence.strip())
    assert (r["type"], r["status"], r["seq"]) == (0x4000, 0, 8)
    assert r["lat"] == pytest.approx(oracle.latitude, abs=1e-9)
    assert r["lon"] == pytest.approx(oracle.longitude, abs=1e-9)
    assert r["lat"] == pytest.approx(-33.8568, abs=1e-4)
    assert (r["major"], r["minor"], r["orient"], r["vert"]) == (4.0 * 3.5, 3.0 * 3.5, 12.5, 2.0 * 4.25)
    assert (r["height"], r["htype"]) == (58.3, 2)
    assert gps.command(30) == "$pglirm,stop,test\n"


def test_cooldown_with_virtual_clock(tmp_path, peers):
    settings = write_settings(tmp_path, **cache_settings(1.0, 2.0, 40, 40, 3))
    md = MobileDaemon()
    peers.append(md)
    host = start(tmp_path, peers, settings, ["-V", "-i", "wl0:2"])
    md.accept()
    afc = AfcDaemon()
    peers.append(afc)
    afc.send(afc_request(1, cached=0, duration=10))
    host.command("sync")
    assert md.request(30)["duration"] == 10  # at 0 s; the cooldown runs to 600 s
    host.command("advance 9")
    r = afc.receive(30)
    assert r is not None and r["status"] == 0 and r["major"] == 40  # Pending Request now
    host.command("advance 591")

    eapd_event("wl0", 8, "02:00:00:00:00:01")  # at 600 s: a request
    host.command("sync")
    first = md.request(30)
    assert first is not None and first["duration"] == 30 and first["seq"] == 1
    host.command("advance 100")
    eapd_event("wl0", 10, "02:00:00:00:00:02")  # at 700 s: inside the cooldown, remembered
    host.command("sync")
    assert md.request(0.3) is None
    host.command("advance 499")  # the periodic push at 909 s is held back as well
    assert md.request(0.3) is None
    host.command("advance 1")  # 1200 s: the cooldown ends, the remembered one goes out
    assert md.request(30) is not None
    assert md.request(0.3) is None


def test_malformed_input_is_logged_and_dropped(tmp_path, peers):
    settings = write_settings(tmp_path, **cache_settings(1.0, 2.0, 10, 10, 1))
    md = MobileDaemon()
    peers.append(md)
    host = start(tmp_path, peers, settings, ["-i", "wl0:2"])
    md.accept()
    afc = AfcDaemon()
    peers.append(afc)
    afc.send(afc_request(3, 0, 10, type_=1))
    afc.send(afc_request(4, 0, 10, length=139))
    afc.send(afc_request(5, 0, 10, size=10))
    afc.send(afc_request(6, 0, 10, length=200))
    eapd_event("wl0", 8, "02:00:00:00:00:01", size=73)
    eapd_event("wl0", 8, "02:00:00:00:00:01", size=0)
    md.notify(0, "10.99.0.20", b"Pixel", (1, 2, 3, 3, 0, 0, 0, 0, 1), status=2)
    md.notify(0, "10.99.0.20", b"Pixel", (1, 2, 3, 3, 0, 0, 0, 0, 1), size=100, length=84)
    host.command("sync")
    assert afc.receive(0.3) is None
    out = host.output
    for message in ("Unknown request type: 1", "Too small size of payload: 139", "Too few bytes receieved. Got: 10",
                    "Header length malformed. Got: 200", "Invalid length of message",
                    "Bad response from mobile daemon. Status 2", "Too few bytes received. Got: 100"):
        assert message in out
    # Still serving: a well-formed request is answered from the cache.
    afc.send(afc_request(9, cached=1, duration=10))
    r = afc.receive(9)  # from the cache: before the window could end
    assert r is not None and (r["seq"], r["status"]) == (9, 0)
