#!/usr/bin/python3
"""A mesh master for tests: the master's side of a new node's admission.

It listens on the master's port (7788) for the node's exchanges: the
new-node key exchange (REQ_KU_NEWOB, REQ_NC_NEWOB, REP_OK_NEWOB) and the
identification request REQ_INFO, which it acknowledges with ACK_INFO; the
node's reports (REQ_FWSTAT, REQ_CONNDIAG, REQ_ONBOARDING) under the session key, each
answered with its reply (ANSWERS) unless told to stay silent. It then
opens the node's port (7780) itself for REQ_ADD (approval and ob_key),
reads RSP_ADD and closes with ACK_ADD; on request it sends REQ_NTF
notifications and the group key (RSP_GKEY) the same way.

Under the session key of that exchange it answers the node's reports and
requests (REQ_CHK with a configuration and reads ACK_CHK, REQ_RPT with a
channel plan, the list and event reports, the topology, level and cost
questions), each answer chosen per request type; and it opens the node's
port for the join (ACK_OK, the node's REQ_JOIN, RSP_JOIN) and for any other
message of its own (RSP_CHANSYNC, RSP_RELIST, RES_KU, ...).

Every message the node sends is recorded, decrypted, as one JSON line in the
events file; so are the master's own messages ("dir": "out") and notes.
Behaviour is chosen on the command line and changed while running by control
lines on standard input (see CONTROL); each control line is answered with
"ok <line>" or "error <reason>" on standard output.
"""
import argparse
import json
import os
import socket
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import mmcodec as c  # noqa: E402

MASTER_PORT = 7788
NODE_PORT = 7780

# Faults the master can put into its side of the exchanges.
FAULTS = {
    "ku-crc-zero": "RES_KU_NEWOB with a CRC word of 0",
    "ku-crc-bad": "RES_KU_NEWOB with a wrong CRC word",
    "rsa-short": "an RSA key too short to carry the node's 88-byte block",
    "nc-crc-bad": "RES_NC_NEWOB with a wrong CRC word",
    "nc-bad-key": "RES_NC_NEWOB encrypted under a key other than the master key",
    "nonce-flip": "the echoed client nonce with one byte flipped",
    "nonce-short": "the echoed client nonce one byte short",
    "first-overlong": "the server-nonce element longer than what remains",
    "elem-overlong": "the client-nonce element one byte longer than what remains",
    "elem-huge": "the client-nonce element claiming 0xFFFFFFF0 bytes",
    "ack-info-bad-key": "ACK_INFO encrypted under a wrong key",
    "info-close": "REQ_INFO read and the connection closed without an answer",
}

# The node's reports and the bare reply that completes each exchange.
ANSWERS = {"REQ_FWSTAT": "RSP_FWSTAT", "REQ_CONNDIAG": "RSP_CONNDIAG",
           "REQ_ONBOARDING": "RSP_ONBOARDING"}

CONTROL = """control lines (each may begin with "@ADDRESS " to name the node
that add, ntf and gkey go to; without it, --node or the one node with keys):
  approve 1|0|none      answer the next REQ_INFO with REQ_ADD (approval 1 or 0), or not
  fault NAME[,NAME]|none  faults for the next exchanges (see --list-faults)
  hold TYPE             wait before sending a message of TYPE until "release"
  release [TYPE]        let held messages (of TYPE) go
  add [RESULT]          send REQ_ADD now (RESULT defaults to the approve setting)
  ntf JSON              send REQ_NTF with this object to the node
  gkey [HEX [AGE]]      send RSP_GKEY with this group key text and age
  answer TYPE on|off    answer the node's report TYPE (see ANSWERS) or leave it unanswered
  reply REQ JSON|empty|drop|nak
                        answer the node's request REQ (REQ_CHK, REQ_RPT, ...) with
                        this object, an empty payload, no answer, or RES_NAK
  join [JSON [FAULT]]   ACK_OK to the node, read its REQ_JOIN, answer RSP_JOIN with
                        {"private_feature": JSON}; FAULT crc-bad or key-other
  push TYPE JSON|- [FAULT]
                        send TYPE (RSP_CHANSYNC, RSP_RELIST, ...) under the session
                        key (- : bare header) and read the node's replies
  ku                    send RES_KU with the master's public key and read the replies
  quit                  stop"""

# The node's requests the master answers as "reply" chose, and the type of
# each answer.
REPLIES = {"REQ_CHK": "RSP_CHK", "REQ_RPT": "RSP_RPT", "REQ_WEVENT": "RSP_WEVENT",
           "REQ_STALIST": "RSP_STALIST", "REQ_CLIENTLIST": "RSP_CLIENTLIST",
           "REQ_TOPOLOGY": "RSP_TOPOLOGY", "REQ_LEVEL": "RSP_LEVEL", "REQ_COST": "RSP_COST",
           "REQ_CHANGED_CONFIG": "RSP_CHANGED_CONFIG", "REQ_RADARDET": "RSP_RADARDET"}


class Events:
    """One JSON line per event, flushed as it is written."""

    def __init__(self, path):
        self._f = open(path, "a", buffering=1)
        self._lock = threading.Lock()
        self._seq = 0

    def add(self, **ev):
        with self._lock:
            self._seq += 1
            ev = {"seq": self._seq, "time": round(time.time(), 3), **ev}
            if "type" in ev:
                ev["name"] = c.type_name(ev["type"])
            self._f.write(json.dumps(ev) + "\n")


class Peer:
    """What the master knows of one node (by address)."""

    def __init__(self):
        self.session_key = None   # 32 bytes, once REP_OK_NEWOB came
        self.newob_text = None    # the onboarding key text
        self.add_sent_for = None  # the onboarding key REQ_ADD was sent under


def in_record(ip, cid, t, length, crc, payload):
    """The event of a frame that came in, before its payload is read."""
    return {"dir": "in", "peer": ip, "conn": cid, "type": t, "len": length,
            "crc_ok": c.crc32_raw(payload) == crc}


def record_text(rec, plain, members=False):
    """Puts a decrypted payload's text on rec, with its JSON value (None
    when it is no JSON) and, when asked, the names of its members (None
    when it is no object)."""
    text, nul = c.payload_text(plain)
    rec.update(text=text, nul=nul)
    try:
        obj = json.loads(text)
    except ValueError:
        rec["json"] = None
        return
    rec["json"] = obj
    if members:
        rec["members"] = list(obj) if isinstance(obj, dict) else None


def recv_exact(sock, n):
    buf = b""
    while len(buf) < n:
        chunk = sock.recv(n - len(buf))
        if not chunk:
            return None
        buf += chunk
    return buf


def read_frame(sock):
    """(type, length word, crc word, payload) or None when the peer closed,
    sent a cut frame, or announced more than a frame may hold."""
    h = recv_exact(sock, c.HEADER_LEN)
    if h is None:
        return None
    t, length, crc = c.parse_header(h)
    if length > c.MAX_FRAME - c.HEADER_LEN:
        return None
    payload = recv_exact(sock, length) if length else b""
    if payload is None:
        return None
    return t, length, crc, payload


class Master:
    def __init__(self, args, events):
        self.args = args
        self.ev = events
        self.lock = threading.Lock()
        self.approve = args.approve
        self.faults = set(args.fault or [])
        self.holds = {}
        self.silent = set()  # report types left unanswered
        self.peers = {}
        self.key = c.new_rsa_key(args.rsa_bits)
        self._short_key = None
        self.conn_seq = 0
        self.replies = {}  # request name -> object, None (empty), "drop" or "nak"

    # -- settings --------------------------------------------------------

    def peer(self, ip):
        with self.lock:
            return self.peers.setdefault(ip, Peer())

    def fault(self, name):
        with self.lock:
            return name in self.faults

    def rsa_key(self):
        if self.fault("rsa-short"):
            if self._short_key is None:
                self._short_key = c.new_rsa_key(768)  # 96-byte modulus
            return self._short_key
        return self.key

    def wait_hold(self, t):
        with self.lock:
            ev = self.holds.get(t)
        if ev is not None:
            self.ev.add(dir="note", note="held", type=t)
            ev.wait(30)

    # -- the master's port ----------------------------------------------

    def serve(self, listener):
        while True:
            try:
                conn, addr = listener.accept()
            except OSError:
                return
            with self.lock:
                self.conn_seq += 1
                cid = self.conn_seq
            threading.Thread(target=self.handle_conn, args=(conn, addr[0], cid),
                             daemon=True).start()

    def send(self, sock, ip, cid, data, **note):
        t, length, crc = c.parse_header(data)
        self.wait_hold(t)
        if self.args.raw:
            # The frame as it went on the wire (for tests that send it again).
            note = dict(note, raw=data.hex())
        self.ev.add(dir="out", peer=ip, conn=cid, type=t, len=length, **note)
        sock.sendall(data)

    def handle_conn(self, sock, ip, cid):
        nego = {}
        sock.settimeout(self.args.timeout)
        try:
            while True:
                f = read_frame(sock)
                if f is None:
                    break
                if not self.handle_frame(sock, ip, cid, nego, *f):
                    break
        except (OSError, ValueError) as e:
            self.ev.add(dir="note", peer=ip, conn=cid, note=f"connection error: {e}")
        finally:
            sock.close()
            self.ev.add(dir="note", peer=ip, conn=cid, note="closed")

    def handle_frame(self, sock, ip, cid, nego, t, length, crc, payload):
        rec = in_record(ip, cid, t, length, crc, payload)
        p = self.peer(ip)
        if t == c.NUMBERS["REQ_KU_NEWOB"]:
            self.ev.add(**rec)
            nego.clear()
            pem = c.public_pem(self.rsa_key())
            crc_word = None
            if self.fault("ku-crc-zero"):
                crc_word = 0
            elif self.fault("ku-crc-bad"):
                crc_word = c.crc32_raw(pem) ^ 1
            self.send(sock, ip, cid, c.frame(c.NUMBERS["RES_KU_NEWOB"], pem, crc_word))
            return True
        if t == c.NUMBERS["REQ_NC_NEWOB"]:
            return self.on_req_nc(sock, ip, cid, nego, rec, payload)
        if t == c.NUMBERS["REP_OK_NEWOB"]:
            self.ev.add(**rec)
            if "session" in nego:
                with self.lock:
                    p.session_key = nego["session"]
                    p.newob_text = c.key_text(nego["session"])
                self.ev.add(dir="note", peer=ip, conn=cid, note="key ready")
            self.send(sock, ip, cid, c.frame(c.NUMBERS["ACK_OK_NEWOB"]))
            return False
        if t == c.NUMBERS["REQ_INFO"]:
            return self.on_req_info(sock, ip, cid, p, rec, payload)
        if t == c.NUMBERS["RES_NAK"]:
            self.ev.add(**rec)
            return False
        if c.type_name(t) in REPLIES:
            return self.on_request(sock, ip, cid, p, rec, t, payload)
        # Anything else is recorded, decrypted when a key fits; a report
        # the master acknowledges ends the exchange.
        rec.update(self.decrypt_any(p, payload))
        if "text" in rec:
            try:
                rec["json"] = json.loads(rec["text"])
            except ValueError:
                rec["json"] = None
        self.ev.add(**rec)
        reply = ANSWERS.get(c.type_name(t))
        if reply:
            with self.lock:
                silent = t in self.silent
            if silent:
                return True
            self.send(sock, ip, cid, c.frame(c.NUMBERS[reply]))
            return False
        return True

    def decrypt_any(self, p, payload):
        if not payload:
            return {}
        # Random bytes pass the padding check under a wrong key now and then:
        # a key counts when its plaintext is a NUL-terminated UTF-8 text,
        # else the first key whose padding fits.
        fallback = None
        for label, key in (("onboarding", p.newob_text and c.text_key(p.newob_text)),
                           ("session", p.session_key)):
            if key:
                plain = c.aes_decrypt(key, payload)
                if plain is None:
                    continue
                text, nul = c.payload_text(plain)
                found = {"key": label, "text": text, "nul": nul}
                try:
                    plain[:plain.index(b"\0")].decode()
                    return found
                except ValueError:
                    fallback = fallback or found
        return fallback or {"decrypted": False}

    def on_request(self, sock, ip, cid, p, rec, t, payload):
        """A report or request under the session key, answered as chosen."""
        name = c.type_name(t)
        if payload:
            plain = c.aes_decrypt(p.session_key, payload) if p.session_key and rec["crc_ok"] else None
            if plain is None:
                rec["decrypted"] = False
            else:
                record_text(rec, plain, members=True)
        self.ev.add(**rec)
        with self.lock:
            how = self.replies.get(name)
        if how == "drop":
            return False
        if how == "nak" or rec.get("decrypted") is False:
            self.send(sock, ip, cid, c.frame(c.NUMBERS["RES_NAK"]))
            return False
        answer = c.NUMBERS[REPLIES[name]]
        if how is None:
            self.send(sock, ip, cid, c.frame(answer))
        else:
            cipher = c.aes_encrypt(p.session_key, c.text_payload(json.dumps(how)))
            self.send(sock, ip, cid, c.frame(answer, cipher))
        return True

    def on_req_nc(self, sock, ip, cid, nego, rec, payload):
        block = c.rsa_decrypt(self.rsa_key(), payload)
        if block is None:
            rec["block"] = "undecryptable"
            self.ev.add(**rec)
            return False
        rec["block_len"] = len(block)
        try:
            elems = c.parse_elements(block, 2)
        except ValueError as e:
            rec["block"] = str(e)
            self.ev.add(**rec)
            return False
        # Only the shape is recorded: the values are the node's secrets.
        rec["elements"] = [{"type": et, "len": len(v), "crc_ok": ok} for et, v, ok in elems]
        self.ev.add(**rec)
        (t1, master_key, ok1), (t3, client_nonce, ok3) = elems
        if (t1, t3) != (c.ELEM_MASTER_KEY, c.ELEM_CLIENT_NONCE) or not (ok1 and ok3):
            return False
        server_nonce = c.random_bytes(32)
        echo = client_nonce
        if self.fault("nonce-flip"):
            echo = bytes([echo[0] ^ 0x01]) + echo[1:]
        elif self.fault("nonce-short"):
            echo = echo[:-1]
        e2 = c.element(c.ELEM_SERVER_NONCE, server_nonce)
        if self.fault("first-overlong"):
            e2 = c.element(c.ELEM_SERVER_NONCE, server_nonce, length=len(server_nonce) + 12 + len(echo) + 1)
        e3 = c.element(c.ELEM_CLIENT_NONCE, echo)
        if self.fault("elem-overlong"):
            e3 = c.element(c.ELEM_CLIENT_NONCE, echo, length=len(echo) + 1)
        elif self.fault("elem-huge"):
            e3 = c.element(c.ELEM_CLIENT_NONCE, echo, length=0xFFFFFFF0)
        key = c.random_bytes(32) if self.fault("nc-bad-key") else master_key
        cipher = c.aes_encrypt(key, e2 + e3)
        crc_word = c.crc32_raw(cipher) ^ 1 if self.fault("nc-crc-bad") else None
        nego["session"] = c.session_key(master_key, server_nonce, client_nonce)
        self.send(sock, ip, cid, c.frame(c.NUMBERS["RES_NC_NEWOB"], cipher, crc_word))
        return True

    def on_req_info(self, sock, ip, cid, p, rec, payload):
        key = p.newob_text and c.text_key(p.newob_text)
        plain = c.aes_decrypt(key, payload) if key and rec["crc_ok"] else None
        if plain is None:
            rec["decrypted"] = False
            self.ev.add(**rec)
            self.send(sock, ip, cid, c.frame(c.NUMBERS["RES_NAK"]))
            return False
        record_text(rec, plain, members=True)
        self.ev.add(**rec)
        if self.fault("info-close"):
            return False
        ack_key = c.random_bytes(32) if self.fault("ack-info-bad-key") else key
        cipher = c.aes_encrypt(ack_key, c.text_payload('{"ack":1}'))
        self.send(sock, ip, cid, c.frame(c.NUMBERS["ACK_INFO"], cipher))
        with self.lock:
            approve = self.approve
            due = approve is not None and p.add_sent_for != p.newob_text
            if due:
                p.add_sent_for = p.newob_text
        if due:
            threading.Thread(target=self.send_req_add, args=(ip, approve), daemon=True).start()
        return False

    # -- the node's port -------------------------------------------------

    def connect_node(self, ip):
        s = socket.create_connection((ip, self.args.node_port), timeout=self.args.timeout)
        with self.lock:
            self.conn_seq += 1
            cid = self.conn_seq
        return s, cid

    def on_connection(self, ip, steps, failed="connect failed: ", lost="connection lost: "):
        """steps(socket, connection id) on a new connection to the node. A
        node that refuses the connection (closes it, resets it) is an outcome
        to record as a note (failed or lost, then the error), not an error of
        the master."""
        try:
            s, cid = self.connect_node(ip)
        except OSError as e:
            self.ev.add(dir="note", peer=ip, note=f"{failed}{e}")
            return
        with s:
            try:
                steps(s, cid)
            except OSError as e:
                self.ev.add(dir="note", peer=ip, conn=cid, note=f"{lost}{e}")

    def read_reply(self, s, ip, cid, p, key):
        f = read_frame(s)
        if f is None:
            self.ev.add(dir="note", peer=ip, conn=cid, note="no reply")
            return None
        t, length, crc, payload = f
        rec = in_record(ip, cid, t, length, crc, payload)
        if payload and key:
            plain = c.aes_decrypt(key, payload)
            if plain is None:
                rec["decrypted"] = False
            else:
                record_text(rec, plain)
        self.ev.add(**rec)
        return t

    def send_req_add(self, ip, approval):
        p = self.peer(ip)
        key = p.newob_text and c.text_key(p.newob_text)
        if not key:
            self.ev.add(dir="note", peer=ip, note="REQ_ADD: no onboarding key")
            return
        if self.args.add_delay:
            time.sleep(self.args.add_delay)
        obj = {}
        if "result" not in self.args.add_omit:
            obj["approval_result"] = approval
        if "key" not in self.args.add_omit:
            obj["ob_key"] = self.args.ob_key

        def steps(s, cid):
            self.send(s, ip, cid, c.frame(c.NUMBERS["REQ_ADD"],
                                         c.aes_encrypt(key, c.text_payload(json.dumps(obj)))),
                      approval_result=obj.get("approval_result"))
            t = self.read_reply(s, ip, cid, p, key)
            if t == c.NUMBERS["RSP_ADD"]:
                self.send(s, ip, cid, c.frame(c.NUMBERS["ACK_ADD"]))
        self.on_connection(ip, steps, "REQ_ADD: connect failed: ", "REQ_ADD: ")

    def send_ntf(self, ip, obj):
        p = self.peer(ip)
        key = p.newob_text and c.text_key(p.newob_text)
        if not key:
            raise ValueError("no onboarding key for this node yet")
        self.exchange(ip, p, key, c.frame(c.NUMBERS["REQ_NTF"],
                                           c.aes_encrypt(key, c.text_payload(json.dumps(obj)))),
                      notify_type=obj.get("notify_type"))

    def send_gkey(self, ip, key_text, age):
        p = self.peer(ip)
        if not p.session_key:
            raise ValueError("no session key for this node yet")
        body = json.dumps({"key": key_text, "time": age})
        self.exchange(ip, p, p.session_key, c.frame(
            c.NUMBERS["RSP_GKEY"], c.aes_encrypt(p.session_key, c.text_payload(body))))

    def exchange(self, ip, p, key, msg, **note):
        """One message on a new connection to the node and its reply."""
        def steps(s, cid):
            self.send(s, ip, cid, msg, **note)
            self.read_reply(s, ip, cid, p, key)
        self.on_connection(ip, steps)

    def session_frame(self, p, t, obj, fault=None):
        if obj is None:
            return c.frame(t)
        key = c.random_bytes(32) if fault == "key-other" else p.session_key
        cipher = c.aes_encrypt(key, c.text_payload(json.dumps(obj)))
        crc = c.crc32_raw(cipher) ^ 1 if fault == "crc-bad" else None
        return c.frame(t, cipher, crc)

    def replies_until_close(self, s, ip, cid, p):
        while self.read_reply(s, ip, cid, p, p.session_key) is not None:
            pass

    def push(self, ip, t, obj, fault=None, raw=None):
        """A message of the master's own on a new connection to the node, and
        every reply until the node closes."""
        p = self.peer(ip)
        if not p.session_key:
            raise ValueError("no session key for this node yet")
        data = c.frame(t, raw) if raw is not None else self.session_frame(p, t, obj, fault)

        def steps(s, cid):
            self.send(s, ip, cid, data, fault=fault)
            self.replies_until_close(s, ip, cid, p)
        self.on_connection(ip, steps)

    def join(self, ip, private, fault=None):
        """ACK_OK, the node's REQ_JOIN, then RSP_JOIN carrying private."""
        p = self.peer(ip)
        if not p.session_key:
            raise ValueError("no session key for this node yet")

        def steps(s, cid):
            self.send(s, ip, cid, c.frame(c.NUMBERS["ACK_OK"]))
            if self.read_reply(s, ip, cid, p, p.session_key) != c.NUMBERS["REQ_JOIN"]:
                return
            self.send(s, ip, cid, self.session_frame(p, c.NUMBERS["RSP_JOIN"],
                                                     {"private_feature": private}, fault),
                      fault=fault)
            self.replies_until_close(s, ip, cid, p)
        self.on_connection(ip, steps)

    # -- control ---------------------------------------------------------

    def control(self, line):
        line = line.strip()
        target = None
        if line.startswith("@"):
            target, _, line = line[1:].partition(" ")
            socket.inet_aton(target)  # OSError for a bad address
        word, _, rest = line.strip().partition(" ")
        rest = rest.strip()
        if word == "approve":
            self.approve = None if rest == "none" else int(rest)
        elif word == "fault":
            names = set() if rest == "none" else set(filter(None, rest.split(",")))
            unknown = names - set(FAULTS)
            if unknown:
                raise ValueError(f"unknown fault {sorted(unknown)}")
            with self.lock:
                self.faults = names
        elif word == "hold":
            t = c.NUMBERS.get(rest) or int(rest)
            with self.lock:
                self.holds[t] = threading.Event()
        elif word == "release":
            with self.lock:
                if rest:
                    t = c.NUMBERS.get(rest) or int(rest)
                    held = [self.holds.pop(t)] if t in self.holds else []
                else:
                    held, self.holds = list(self.holds.values()), {}
            for e in held:
                e.set()
        elif word == "add":
            self.send_req_add(target or self.node_ip(), int(rest) if rest else self.approve)
        elif word == "ntf":
            self.send_ntf(target or self.node_ip(), json.loads(rest))
        elif word == "gkey":
            parts = rest.split()
            key = parts[0] if parts else ":".join("%02x" % b for b in c.random_bytes(32))
            age = int(parts[1]) if len(parts) > 1 else 0
            self.send_gkey(target or self.node_ip(), key, age)
        elif word == "answer":
            name, _, mode = rest.partition(" ")
            if name not in ANSWERS or mode not in ("on", "off"):
                raise ValueError(f"answer {rest!r}: a report of {sorted(ANSWERS)} and on or off")
            with self.lock:
                (self.silent.discard if mode == "on" else self.silent.add)(c.NUMBERS[name])
        elif word == "reply":
            name, _, how = rest.partition(" ")
            if name not in REPLIES:
                raise ValueError(f"no answer for {name!r}")
            how = how.strip()
            value = None if how == "empty" else how if how in ("drop", "nak") else json.loads(how)
            with self.lock:
                self.replies[name] = value
        elif word == "join":
            parts = rest.split(" ", 1) if rest else []
            private = {"location": 1}
            fault = None
            if parts:
                # A last word that is a fault name; the rest is the JSON.
                body, _, last = rest.rpartition(" ")
                if last in ("crc-bad", "key-other") and body:
                    fault, rest = last, body
                private = json.loads(rest)
            self.join(target or self.node_ip(), private, fault)
        elif word == "push":
            name, _, more = rest.partition(" ")
            t = c.NUMBERS.get(name) or int(name)
            body, fault = more.strip(), None
            b, _, last = body.rpartition(" ")
            if last in ("crc-bad", "key-other") and b:
                body, fault = b, last
            self.push(target or self.node_ip(), t, None if body in ("", "-") else json.loads(body), fault)
        elif word == "ku":
            self.push(target or self.node_ip(), c.NUMBERS["RES_KU"], None, raw=c.public_pem(self.key))
        elif word == "quit":
            return False
        elif word:
            raise ValueError(f"unknown command {word!r}")
        return True

    def node_ip(self):
        if self.args.node:
            return self.args.node
        with self.lock:
            ready = [ip for ip, p in self.peers.items() if p.newob_text]
        if len(ready) != 1:
            raise ValueError("say which node (--node): %d nodes have keys" % len(ready))
        return ready[0]


def parse_args(argv):
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0], epilog=CONTROL,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--listen", default="0.0.0.0", help="address of the master's port")
    ap.add_argument("--port", type=int, default=MASTER_PORT)
    ap.add_argument("--events", help="file for the JSON event lines (required to run)")
    ap.add_argument("--node", help="the node's address for messages the master opens")
    ap.add_argument("--node-port", type=int, default=NODE_PORT, help="the node's port")
    ap.add_argument("--approve", default="none",
                    help="REQ_ADD after ACK_INFO with this approval_result (1, 0) or none")
    ap.add_argument("--ob-key", default="0123456789abcdef0123456789abcdef",
                    help="the ob_key handed over in REQ_ADD")
    ap.add_argument("--add-omit", action="append", default=[], choices=["result", "key"],
                    help="leave this member out of REQ_ADD")
    ap.add_argument("--add-delay", type=float, default=0.0,
                    help="seconds between ACK_INFO and REQ_ADD")
    ap.add_argument("--fault", action="append", choices=sorted(FAULTS))
    ap.add_argument("--rsa-bits", type=int, default=2048)
    ap.add_argument("--timeout", type=float, default=10.0, help="socket timeout, seconds")
    ap.add_argument("--raw", action="store_true",
                    help="record each frame the master sends, as hex, in its event")
    ap.add_argument("--list-faults", action="store_true")
    args = ap.parse_args(argv)
    args.approve = None if args.approve == "none" else int(args.approve)
    return args


def main(argv=None):
    args = parse_args(argv)
    if args.list_faults:
        for k, v in sorted(FAULTS.items()):
            print(f"{k}: {v}")
        return 0
    if not args.events:
        print("meshmaster: --events is required", file=sys.stderr)
        return 2
    master = Master(args, Events(args.events))
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((args.listen, args.port))
    listener.listen(16)
    threading.Thread(target=master.serve, args=(listener,), daemon=True).start()
    print("meshmaster-ready", flush=True)
    for line in sys.stdin:
        try:
            if not master.control(line):
                print("ok quit", flush=True)
                break
            print(f"ok {line.strip()}", flush=True)
        except (ValueError, OSError, KeyError) as e:
            print(f"error {e}", flush=True)
    listener.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
