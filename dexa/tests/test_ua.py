"""The user-agent parser with the embedded database against the test corpora
that ship with it (Debian's uap-core): every browser, OS and device case of
test_ua.yaml, test_os.yaml and test_device.yaml, through dexa_ua_probe."""
import json
import subprocess

import yaml

from fwtest import build_path

PROBE = build_path("dexa", "tests", "dexa_ua_probe")
CORPORA = "/usr/share/uap-core/tests"

# Where the parser and the corpus disagree, and why. In each, the matched
# device expression has a "model_replacement" whose group reference is empty
# for this text (e.g. "$2" where group 2 did not take part, or a group of
# blanks). The corpus then expects no model; this parser fills a model left
# empty by its template from group 1, as it does for every field without a
# value.
MODEL_FROM_GROUP_1 = "model template empty here; filled from group 1"
KNOWN = {
    "device": {
        "Opera/9.80 (Linux mips ; U; HbbTV/1.1.1 (; Philips; ; ; ; ) CE-HTML/1.0 NETTV/3.2.1; en) "
        "Presto/2.6.33 Version/10.70": MODEL_FROM_GROUP_1,
        "YahooMobile/1.0 (im; 1.8.4.15957); (Linux; U; Android 4.0.4; ALLVIEW Build/Unknown);":
            MODEL_FROM_GROUP_1,
        "Mozilla/5.0 (Linux; Android 4.0.3; iBall Build/IML74K) AppleWebKit/535.19 (KHTML, like "
        "Gecko) Chrome/18.0.1025.166 Mobile Safari/535.19": MODEL_FROM_GROUP_1,
        "Mozilla/5.0 (DirectFB; Linux armv7l) AppleWebKit/534.26+ (KHTML, like Gecko) Version/5.0 "
        "Safari/534.26+; CNS_UA; LG Browser/4.05; AD_LOGON=4C47452E4E4554; HbbTV/1.1.1 (;LG "
        "Electronics;;;)": MODEL_FROM_GROUP_1,
        "Mozilla/5.0 (Symbian/3; U;  ; en-CN) AppleWebKit/534.3 (KHTML, like Gecko) "
        "MiniBrowserMobile/3.0 Mobile Safari/534.3": MODEL_FROM_GROUP_1 + " (a single blank)",
        "Opera/9.80 (Linux armv7l;  HbbTV/1.1.1 (; Philips; ; ; PHILIPSTV; ) CE-HTML/1.0 "
        "NETTV/4.3.1 PHILIPSTV/2.1.1 Firmware/003.001.000.001 (PhilipsTV, 2.1.1,) en) "
        "Presto/2.12.362 Version/12.11": MODEL_FROM_GROUP_1,
        "HbbTV/1.1.1 (; ; ; 1.0; 1.0;) NetFront/4.1": MODEL_FROM_GROUP_1,
    },
}

SUITES = [
    ("ua", "test_ua.yaml", "ua", [("family", "family"), ("major", "major"), ("minor", "minor"),
                                  ("patch", "patch")]),
    ("os", "test_os.yaml", "os", [("family", "family"), ("major", "major"), ("minor", "minor"),
                                  ("patch", "patch"), ("patch_minor", "patchMinor")]),
    ("device", "test_device.yaml", "dev", [("family", "family"), ("brand", "brand"),
                                           ("model", "model")]),
]


def parse_all(texts):
    r = subprocess.run([PROBE], input="".join(t + "\n" for t in texts), capture_output=True,
                       text=True, timeout=240, check=True)
    lines = r.stdout.splitlines()
    assert len(lines) == len(texts)
    return [json.loads(l) for l in lines]


def check(suite, corpus, group, keys):
    with open(f"{CORPORA}/{corpus}", encoding="utf-8") as f:
        cases = yaml.load(f, Loader=yaml.CSafeLoader)["test_cases"]
    cases = [c for c in cases if "\n" not in c["user_agent_string"]]
    assert len(cases) > 400
    disagree = {}
    for case, obj in zip(cases, parse_all([c["user_agent_string"] for c in cases])):
        text = case["user_agent_string"]
        if obj is None:  # nothing matched: every family is "Other"
            got = {k: "Other" if k == "family" else "" for _, k in keys}
        else:
            assert obj["uastr"] == text
            got = {k: obj[group][k] for _, k in keys}
        expected = {k: case.get(src) or "" for src, k in keys}
        if got != expected:
            disagree[text] = (expected, got)
    known = KNOWN.get(suite, {})
    assert set(disagree) == set(known), {t: v for t, v in disagree.items() if t not in known}
    return len(cases)


def test_user_agents():
    check(*SUITES[0])


def test_operating_systems():
    check(*SUITES[1])


def test_devices():
    assert check(*SUITES[2]) > 10000


def test_empty_and_unmatched():
    # No object for an empty text or one that no list matches.
    assert parse_all(["", "zzzz"]) == [None, None]
