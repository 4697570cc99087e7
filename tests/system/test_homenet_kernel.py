"""scripts/run.sh --kernel: the simulated home network with the traffic
framework in the qemu guest, from a staged copy of the build. The guest
starts the framework with keelctl, loads the signature databases and the
rule file into their slots, reports the packets it was given and stops the
framework when the run ends; nothing of the run (qemu included) is left."""
import re
import subprocess

from test_homenet import events, root, run_args, snapshot, summary_rows  # noqa: F401


def test_framework_in_the_guest(root, tmp_path):  # noqa: F811
    before = snapshot()
    r = subprocess.run(run_args(root, tmp_path / "state", "--kernel", "--duration", "5"),
                       stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=1500)
    assert r.returncode == 0, r.stdout + r.stderr
    guest = events(r.stdout, "guest")
    text = "\n".join(guest)
    assert 'framework on: keelctl keel on answered {"r":{}}' in text, r.stdout
    assert "modules loaded: aqua flowlogk hostor keel pktor vbus vtools" in text
    assert re.search(r"framework services running: keel_service=\d+ keellogd=\d+", text)
    # The three databases in their slots, each named by its version.
    assert re.search(r"signature slots loaded: 3 of 3 \(slot 0: keel version 0x302, \d+ bytes; "
                     r"slot 1: mal version 0x303, \d+ bytes; slot 2: app version 0x301, \d+ bytes\)",
                     text), text
    assert re.search(r"rule slots loaded: 1 of 1 \(slot 0: rules version 0x7, \d+ bytes\)", text)
    # The packets: a web request and a ClientHello match their rules, a
    # request to another host matches none.
    assert "packet injected (phone, http to www.example.com): match sid=1001 action=2 qos=5 " \
           "type=9 cont=0 user=ok host=www.example.com ua=Mozilla/5.0 (Linux; Android 13)" in text
    assert "packet injected (laptop, tls to www.example.org): match sid=3001 " in text
    assert "packet injected (macbook, http to shop.test): no rule matched" in text
    assert "name lookup www.example.com ret=1 action=2 qos=6 content=40" in text
    assert 'framework off: keelctl keel off answered {"r":{}}' in text
    assert "modules left: aqua vbus vtools" in text
    rows = summary_rows(r.stdout)
    assert rows["framework"] == ("on", "signature slots 3/3 loaded; 2 of 3 packets matched a rule")
    console = (tmp_path / "state" / "logs" / "guest-console.log").read_text()
    assert "HOMENET done" in console
    assert not re.search(r"BUG: |WARNING: |Oops|Call Trace:|Kernel panic", console)
    assert snapshot() == before
