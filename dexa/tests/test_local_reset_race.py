"""nobody's requests on control connections that are reset at once, raced
by root's clients that connect from the same ports all along, with dexa
stopped and continued meanwhile (8,000 requests as fast as C goes): a file
of its own, beside the other local-user checks of the control port."""
import glob
import os
import signal
import subprocess

import pytest

import test_ctrl as base
from fwtest import build_path, wait_for
from fwtest.daemon import Dexa

PORT = base.PORT


RACER = build_path("dexa", "tests", "dexa_ctrl_reset_racer")


@pytest.mark.parametrize("mode", ["rst", "unspec", "shutrst", "mapped"])
def test_reset_requests_raced_by_roots_clients_on_their_addresses_stay_nobodys(tmp_path, mode):
    # nobody's requests on connections reset at once, from ports root's
    # clients take all along, with dexa stopped and continued meanwhile (a
    # server that looked the peer up by the four addresses ran some of these
    # 2,000 as root's).
    listen = "::" if mode == "mapped" else "127.0.0.1"
    # Its log is not read here.
    d = Dexa(tmp_path, PORT, extra="ctl_addr = %s\n" % listen, run="/run",
             stderr=subprocess.DEVNULL)
    try:
        assert wait_for(lambda: subprocess.run(
            ["ss", "-Htln", "sport = :%d" % PORT], capture_output=True,
            text=True).stdout.strip())
        r = subprocess.run([RACER, mode, str(PORT), "500", "4", "4", str(d.p.pid)],
                           capture_output=True, text=True, timeout=300)
        assert r.returncode == 0, r.stderr
        tries = int(r.stdout.split()[1])
        assert tries == 2000, r.stdout
        os.kill(d.p.pid, signal.SIGCONT)
        assert glob.glob("/run/race-*") == []
        # Root is served all along.
        c = base.Client()
        assert base.result(c.call("showconf", "/run/race-root.txt")) == \
            "Dump to file /run/race-root.txt done"
        assert c.call("stop").get("result", 1) is None
        assert d.p.wait(timeout=10) == 0
    finally:
        d.finish()
        for p in glob.glob("/run/race-*"):
            os.unlink(p)
