"""lanprobe fetches a description only from the device that answered: a
device announcing its own description under every spelling of its address
gets one line per location with the address it names (each fetched once),
and none of the locations another device announces for a third host, in any
spelling the download's URL parser takes, reaches that host or is printed
(fwtest.locations). lanprobe runs on the switch of the test's namespace."""
import subprocess

from fwtest import build_path
from fwtest.locations import LocationLan
from fwtest.ssdp import split_line

LANPROBE = build_path("lanprobe", "lanprobe")


def test_descriptions_only_from_the_answering_device():
    with LocationLan() as lan:
        r = subprocess.run([LANPROBE], capture_output=True, text=True, timeout=120)
        assert r.returncode == 0, r.stderr
        fields = [split_line(l) for l in r.stdout.splitlines()]
        assert all(len(f) == 8 for f in fields), r.stdout
        found = {f[2]: f[0] for f in fields}
        assert len(found) == len(fields), r.stdout
        # C's answers were taken: its redirect was asked for.
        assert lan.redirects_served() >= 1, r.stdout + r.stderr
        lan.check_no_foreign(found)
        lan.check_own(found)
