"""posrule in a namespace: its exported symbols, GNSS requests through the
GNSS daemon's FIFOs (pynmea2 as the oracle for the degrees) and the survey
upload received by an HTTP sink on loopback."""
import ctypes
import os
import random
import re
import subprocess
import time
import urllib.parse

import pynmea2
import pytest

from fwtest import sh
from fwtest.daemon import goes_quiet

from posrule_peers import (CTRL, HOSTLIB, LIB, NMEA, GnssDaemon, SurveySink, gga, hostd_argv, read_settings,
                           unc, write_settings)


def hostd(tmp_path, *args, settings=None):
    return hostd_argv(tmp_path, *args, settings=settings)


def test_exports_only_its_interface():
    defined = sh("nm", "-D", "--defined-only", LIB).stdout.split("\n")
    names = {line.split()[-1] for line in defined if line.strip()}
    others = ("gnss_loc_req", "g_posrule_msglevel", "g_posrule_swap", "str2error", "band_to_freq_tbl",
              "arp_cache")
    assert {"posrule_config_init", "posrule_update_location", *others} <= names
    stray = [n for n in names if not n.startswith("posrule_") and n not in others]
    assert stray == []
    undefined = sh("nm", "-D", "--undefined-only", LIB).stdout
    for host_symbol in ("cvx_usched_add_timer", "cvx_usched_add_fd_schedule", "nvram_get", "nvram_commit",
                        "wl_ioctl", "wl_iovar_getbuf"):
        assert host_symbol in undefined


ERROR_TEXTS = ["Success", "General fail", "No cached location", "Mobile daemon unavailable",
               "AFC daemon unavailable", "Unknown state or event", "GNSS unavailable",
               "No mesh devices available", "No memory available", "Unable to query iovar from driver",
               "Microscheduler error", "Unable to find MAC or wireless interface", "Nvram unavailable",
               "Invalid or unexpected length", "File error", "Q7 API is unavailable"]


def test_error_texts_are_found_by_name():
    # As a host reads them: the library loaded over the host's own symbols
    # (the stand-in host library, loaded global first) and the table looked
    # up with dlsym by its name.
    ctypes.CDLL(HOSTLIB, mode=os.RTLD_NOW | os.RTLD_GLOBAL)
    lib = ctypes.CDLL(LIB, mode=os.RTLD_NOW | os.RTLD_LOCAL)
    table = (ctypes.c_char_p * len(ERROR_TEXTS)).in_dll(lib, "str2error")
    assert [t.decode() for t in table] == ERROR_TEXTS
    strerror = lib.posrule_strerror
    strerror.restype = ctypes.c_char_p
    strerror.argtypes = [ctypes.c_int]
    assert [strerror(-i).decode() for i in range(len(ERROR_TEXTS))] == ERROR_TEXTS


# --- GNSS ---------------------------------------------------------------

def test_gnss_request_through_fifos(tmp_path):
    gps = GnssDaemon()
    # A request of 10 s: the fixes and the daemon's leaving all come well
    # within it, and the quiet after the leaving must come before its end.
    proc = subprocess.Popen(hostd(tmp_path, "gnss", "10"), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True)
    try:
        assert gps.command(30) == "$pglirm,req_pos,test\n"
        out = os.open(NMEA, os.O_WRONLY)  # waits for the library's reader

        rnd = random.Random(17)
        fixes = []
        for i, major in enumerate((8.0, 4.0, 2.0)):
            lat = rnd.uniform(-89.5, 89.5)
            lon = rnd.uniform(-179.5, 179.5)
            alt = round(rnd.uniform(-50, 900), 1)
            fixes.append((gga(lat, lon, alt), unc(1.5, major, major / 2, 30 + i), major, alt))

        # Fix 1 in one write.
        os.write(out, (fixes[0][0] + fixes[0][1]).encode())
        time.sleep(0.2)
        # An over-long position sentence is dropped whole: its coordinates
        # never reach a fix, and the uncertainty after it finds no position.
        bogus = gga(1.0, 1.0, 1.0).rstrip("\r\n").rsplit("*", 1)[0] + "," + "9" * 180 + "\r\n"
        os.write(out, bogus[:100].encode())
        time.sleep(0.1)
        os.write(out, (bogus[100:] + unc(1.5, 0.5, 0.5, 1)).encode())
        time.sleep(0.1)
        # Fix 2 arrives in pieces, split inside its lines.
        text = fixes[1][0] + fixes[1][1]
        for piece in (text[:7], text[7:40], text[40:90], text[90:]):
            os.write(out, piece.encode())
            time.sleep(0.1)
        # Fix 3 with unrelated sentences around it.
        os.write(out, (b"$GPGSV,3,1,11,01,40,083,46*7C\r\n" + fixes[2][0].encode() +
                       b"$GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W*6A\r\n" +
                       fixes[2][1].encode()))
        time.sleep(0.3)
        # The daemon goes away: the library stops watching the pipe instead
        # of spinning on its end of file.
        os.close(out)
        assert goes_quiet(proc.pid, window=0.5), "the host keeps using the processor after the daemon left"
        # Quiet while the request still runs, not because its timer ended it.
        assert gps.command(0.01) is None, "the request ended before the host went quiet"

        assert gps.command(60) == "$pglirm,stop,test\n"
        stdout, stderr = proc.communicate(timeout=60)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate()
    assert proc.returncode == 0, stderr
    lines = stdout.splitlines()
    assert "request 0" in lines
    assert "again -1" in lines  # one request at a time
    assert "still in progress" in stdout
    got = [l.split()[1:] for l in lines if l.startswith("fix ")]
    assert len(got) == 3, stdout
    for (sentence, _, major, alt), fields in zip(fixes, got):
        oracle = pynmea2.parse(sentence.strip())
        lat, lon, maj, mnr, orient, height, htype, vert = fields
        assert float(lat) == pytest.approx(oracle.latitude, abs=1e-9)
        assert float(lon) == pytest.approx(oracle.longitude, abs=1e-9)
        assert float(height) == pytest.approx(float(oracle.altitude))
        assert int(htype) == 2
        assert float(maj) == pytest.approx(major * 3.5)
        assert float(mnr) == pytest.approx(major / 2 * 3.5)
        assert float(vert) == pytest.approx(1.5 * 4.25)
    # Every fix was better than the one before: the last one is stored.
    assert [l for l in lines if l.startswith("stored")] == ["stored 1"] * 3
    stored = read_settings(tmp_path / "committed")
    assert stored["posrule_latitude"] == f"{float(got[2][0]):.6f}"
    assert stored["posrule_longitude"] == f"{float(got[2][1]):.6f}"
    assert stored["posrule_height_type"] == "2"


@pytest.mark.parametrize("reader", [False, None])
def test_gnss_request_without_daemon(tmp_path, reader):
    if reader is None:
        for p in (CTRL, NMEA):
            if os.path.exists(p):
                os.unlink(p)
    else:
        GnssDaemon(reader=False)  # the pipes exist, nobody reads the control pipe
    # Refused at once: the host never blocks on a pipe nobody reads (the
    # limit only bounds the wait for a host that would), and a request it
    # took would run its 3 s and print "done".
    r = subprocess.run(hostd(tmp_path, "gnss", "3"), capture_output=True, text=True, timeout=60)
    assert r.returncode == 1
    assert "request -1" in r.stdout
    assert "start_req failed" in r.stdout and "done" not in r.stdout


# --- survey upload --------------------------------------------------------

@pytest.fixture
def sink():
    server = SurveySink()
    yield server
    server.close()


def survey(tmp_path, url, model, text2):
    settings = write_settings(tmp_path, posrule_survey_url=url, posrule_survey_email="ops,team@example.net")
    env = dict(os.environ, TZ="UTC")
    return subprocess.run(hostd(tmp_path, "survey", "192.168.1.20", "1700000000", model, text2,
                                "48.1173", "-11.5", "-61", "5500000000", settings=settings),
                          capture_output=True, text=True, timeout=30, env=env)


def test_survey_body_is_one_form_field(tmp_path, sink):
    url = f"http://127.0.0.1:{sink.port}/survey"
    r = survey(tmp_path, url, "Pixel,7&evil=1", "a=b&c=%41")
    assert "result 0" in r.stdout, r.stdout + r.stderr
    # The server's answer never reaches the host's log: every log line stays whole.
    log = r.stdout + r.stderr
    assert SurveySink.ANSWER.decode() not in log
    for line in r.stdout.splitlines():
        if "POSRULE >>" in line:
            assert re.match(r"(Err|Warn|Info|INFO): POSRULE >> ", line), line
    assert len(sink.received) == 1
    path, ctype, body = sink.received[0]
    assert path == "/survey"
    assert ctype == "application/x-www-form-urlencoded"
    form = urllib.parse.parse_qs(body, keep_blank_values=True)
    assert list(form) == ["capture"]
    assert form["capture"] == ["1700000000,2023-11-14 22:13:20 +0000,48.117300,-11.500000,12.500000,"
                               "33.250000,AMSL,4.500000,-61,5,ops;team@example.net,Pixel;7&evil=1,"
                               "a=b&c=%41,192.168.1.20"]


@pytest.mark.parametrize("scheme_url", ["file:///etc/passwd", "ftp://127.0.0.1:{port}/x",
                                        "dict://127.0.0.1:{port}/x"])
def test_survey_refuses_other_schemes(tmp_path, sink, scheme_url):
    r = survey(tmp_path, scheme_url.format(port=sink.port), "Pixel", "x")
    assert "result -1" in r.stdout
    assert sink.received == []


def test_survey_unreachable_server(tmp_path):
    r = survey(tmp_path, "http://127.0.0.1:9/survey", "Pixel", "x")
    assert "result -1" in r.stdout
    assert "curl_easy_perform() failed" in r.stdout
