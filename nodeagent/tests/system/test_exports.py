"""The agent exports its crypto routines, its list, chanspecLock and its Wi-Fi
and interface utilities by their C names from its dynamic symbol table."""
from fwtest import build_path, sh

AGENT = build_path("nodeagent", "nodeagent")

EXPORTED = {
    "T": ["rsa_create", "rsa_create_with_file", "rsa_encrypt", "rsa_encrypt_with_file",
          "rsa_decrypt", "rsa_decrypt_with_file", "aes_encrypt", "aes_decrypt", "gen_rand",
          "gen_session_key", "gen_sha256_key", "ssl_version_text", "list_new", "list_free",
          "listnode_add", "listnode_delete", "list_delete_all_node", "list_delete",
          "list_delete_node", "list_movefront_node", "str2hex", "get_pap_bssid", "wl_sta_info",
          "get_type_by_ifname", "get_fh_ap_ssid_by_unit"],
    "B": ["chanspecLock"],
}


def dynamic_symbols():
    out = sh("nm", "-D", "--defined-only", AGENT).stdout
    syms = {}
    for line in out.splitlines():
        parts = line.split()
        if len(parts) == 3:
            syms[parts[2]] = parts[1]
    return syms


def test_exported_names():
    syms = dynamic_symbols()
    for kind, names in EXPORTED.items():
        for name in names:
            assert name in syms, f"{name} not exported"
            assert syms[name].upper() == kind, f"{name} is {syms[name]}"


def test_internal_names_stay_private():
    syms = dynamic_symbols()
    # C++ agent internals are not part of what the process offers.
    assert not [s for s in syms if s.startswith("_Z") and "cm_" in s]
    assert "cm_packetProcess" not in syms and "read_tcp_message" not in syms


def dynlist_names(path):
    """The names of a linker dynamic list (comments and braces left out)."""
    import re
    text = re.sub(r"/\*.*?\*/", "", open(path).read(), flags=re.S)
    return [w.strip() for w in text.replace("{", "").replace("}", "").split(";") if w.strip()]


def test_sdn_module_exports_exactly_its_functions():
    from fwtest import SOURCE_DIR
    import os
    names = dynlist_names(os.path.join(SOURCE_DIR, "nodeagent", "sdn", "cm_sdn.dynlist"))
    assert len(names) == len(set(names)) == 81
    syms = dynamic_symbols()
    for name in names:
        assert syms.get(name, "").upper() == "T", f"{name} not exported as a function"
    # The file-local workers stay inside.
    for name in ("format_apg_field", "find_unused_ifnames_tmp", "find_unused_ifnames_jffs",
                 "find_unused_ifname_sunit", "match_unused_subunit_tmp", "match_unused_subunit_jffs",
                 "collect_sdn_wifi_ifnames", "check_sdn_idx_available", "build_mlo_rule_list",
                 "copy_mainbh_profile_to_wl", "ifnames_file_selector"):
        assert not [s for s in syms if name in s], name
    # Every function the agent exports is on one of its two lists.
    listed = set(names) | set(dynlist_names(os.path.join(SOURCE_DIR, "nodeagent", "nodeagent.dynlist")))
    functions = {s for s, k in syms.items() if k.upper() == "T" and not s.startswith("_")} - {"main"}
    assert functions <= listed, sorted(functions - listed)
