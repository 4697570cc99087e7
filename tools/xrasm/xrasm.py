#!/usr/bin/python3
"""xrasm: writes pktor rule files (keel.xr) from a readable description.

    xrasm.py rules.xrs -o keel.xr          one rule file
    xrasm.py cases.xrs --c-header out.h    every `file NAME { ... }` block as
                                           a C array xr_NAME (test fixtures)

Description (one instruction per line, '#' starts a comment; a "{" ends
its line and a "}" stands on a line of its own):

    version 7                       u64 version carried in the file
    flags 1                         flag byte (bit 0 shown in the status)
    program general dir=1 kind=3 {  general program of a direction and kind
      rule 100 {                    a rule and its signature id
        search "Host:" nocase depth=200
        match action=1 qos=2 type=3 [continue]
        rule 101 { ... }            child rules: run after the parent succeeds
      }
    }
    program detect kind=4 { ... }   detection program of a transport kind

Instructions (words in [] are optional, a|b a choice, N a number):
    match [action=N] [qos=N] [type=N] [continue]
    cond any|all|each [not] { sub-conditions }
    seek N|reg=R [cursor] [end]
    flag set|clear|isset|isclear BIT
    kind N / dir N
    addr1|addr2 PREFIX|none         10.0.0.0/8, 2001:db8::/32
    port1|port2|len|count eq|le|ge|range N [N2] [not]
    pair sum|dir0|dir1|zero eq|le|ge|range N [N2] [not]
    remain N|reg=R [cursor] [not]
    search PATTERN... [cursor] [nocase] [end] [not] [start=N|startreg=R] [depth=N]
    source data|request|ua|ctype|cdisp|host|sni|saved|N
    skip size=W at=N|atreg=R [window=behind|start|end] [adj=N] FIELD
    load r=R size=W at=N|atreg=R [end] FIELD
    arith r=R op=add|sub|mul|div|shl|shr|mod|none operand=N
          (src=reg:R | size=W at=N [cursor] [end] [host] [text=B] [mask=N])
    cmp op=eq|lt|gt|le|ge|and|ne|none size=W (at=N|atreg=R|src=reg:R)
        [cursor] [end] [host] [not] [text=B] [mask=N] VALUE... | regs=R,R..
    bytes n=N at=N [cursor] [end] VALUE...
    ext SLOT
    raw HEX                         bytes as they are (e.g. to test refusal)
    FIELD: [cursor] [host] [align] [text=8|10|16] [mul=N] [mask=N]
Patterns and values are numbers (12, 0x1f), "strings" with \\r \\n \\xNN
escapes, or hex:0a0b.
"""
import re
import struct
import sys

MAGIC = 0x045A
HDR = 119

TOKEN = re.compile(r'\s*(?:(#.*)|("(?:[^"\\]|\\.)*")|([{}])|([^\s{}"]+(?:"(?:[^"\\]|\\.)*")?))')


class AsmError(Exception):
    pass


def tokenize(text):
    """Yields (line number, tokens) for each non-empty line; braces are tokens."""
    lines = []
    for no, line in enumerate(text.splitlines(), 1):
        toks, pos = [], 0
        while pos < len(line):
            m = TOKEN.match(line, pos)
            if not m or m.end() == pos:
                if line[pos:].strip() == '':
                    break
                raise AsmError(f'line {no}: cannot read {line[pos:]!r}')
            pos = m.end()
            if m.group(1):
                break
            tok = m.group(2) or m.group(3) or m.group(4)
            if tok:
                toks.append(tok)
        if toks:
            lines.append((no, toks))
    return lines


def unquote(tok):
    body = tok[1:-1]
    out = bytearray()
    i = 0
    while i < len(body):
        ch = body[i]
        if ch != '\\':
            out += ch.encode('latin-1')
            i += 1
            continue
        i += 1
        if i >= len(body):
            raise AsmError('dangling backslash')
        e = body[i]
        simple = {'r': 13, 'n': 10, 't': 9, '0': 0, '\\': 92, '"': 34}
        if e in simple:
            out.append(simple[e])
            i += 1
        elif e == 'x':
            out.append(int(body[i + 1:i + 3], 16))
            i += 3
        else:
            raise AsmError(f'unknown escape \\{e}')
    return bytes(out)


def as_bytes(tok):
    if tok.startswith('"'):
        return unquote(tok)
    if tok.startswith('hex:'):
        return bytes.fromhex(tok[4:])
    raise AsmError(f'expected a pattern, got {tok!r}')


def as_int(tok, lo=None, hi=None, what='value'):
    try:
        v = int(tok, 0)
    except ValueError:
        raise AsmError(f'{what}: {tok!r} is not a number') from None
    if (lo is not None and v < lo) or (hi is not None and v > hi):
        raise AsmError(f'{what} {v} outside {lo}..{hi}')
    return v


def fold(data):
    """Lower-cases as the interpreter folds payload bytes (A-Z, Latin-1)."""
    return bytes(b + 32 if (65 <= b <= 90 or (0xC0 <= b <= 0xDE and b != 0xD7)) else b
                 for b in data)


class Args:
    """Bare words and key=value words of one instruction."""

    def __init__(self, toks):
        self.words, self.keys = [], {}
        for t in toks:
            if '=' in t and not t.startswith('"'):
                k, v = t.split('=', 1)
                self.keys[k] = v
            else:
                self.words.append(t)
        self.used = set()

    def flag(self, name):
        if name in self.words:
            self.words.remove(name)
            return True
        return False

    def key(self, name, default=None):
        self.used.add(name)
        return self.keys.get(name, default)

    def int(self, name, default=None, lo=None, hi=None):
        v = self.key(name)
        if v is None:
            if default is None:
                raise AsmError(f'missing {name}=')
            return default
        return as_int(v, lo, hi, name)

    def done(self):
        extra = [k for k in self.keys if k not in self.used]
        if extra or self.words:
            raise AsmError(f'unexpected {" ".join(self.words + extra)}')


CMP = {'eq': 0, 'le': 1, 'ge': 2, 'range': 3}
SOURCES = {'data': 1, 'request': 2, 'ua': 3, 'ctype': 4, 'cdisp': 5, 'host': 6,
           'sni': 7, 'saved': 8}
TEXT = {None: 0, '8': 1, '10': 2, '16': 3}
SIZE = {'1': 0, '2': 1, '4': 2, '8': 3}
ARITH = {'add': 0, 'sub': 1, 'mul': 2, 'div': 3, 'shl': 4, 'shr': 5, 'mod': 6, 'none': 7}
CMPLIST = {'eq': 0, 'lt': 1, 'gt': 2, 'le': 3, 'ge': 4, 'and': 5, 'ne': 6, 'none': 7}
BYTES_WIDTH = [1, 2, 4, 4, 8, 8, 8, 8]


def le(v, w):
    return (v & ((1 << (8 * w)) - 1)).to_bytes(w, 'little')


def value_bytes(w, v, host):
    return le(v, w) if host else (v & ((1 << (8 * w)) - 1)).to_bytes(w, 'big')


def size_code(a):
    s = a.key('size')
    if s not in SIZE:
        raise AsmError('size= must be 1, 2, 4 or 8')
    return SIZE[s]


def text_code(a):
    t = a.key('text')
    if t not in TEXT:
        raise AsmError('text= must be 8, 10 or 16')
    return TEXT[t]


def offset_operand(a):
    """at=N (0-127) or atreg=R: the B2 byte of skip, load and arith."""
    if a.key('atreg') is not None:
        return (a.int('atreg', lo=0, hi=127) << 1) | 1
    return a.int('at', lo=0, hi=127) << 1


def compare_tail(op, a, mode_word, vals):
    m = CMP.get(mode_word)
    if m is None:
        raise AsmError('comparison must be eq, le, ge or range')
    b = bytes([op | (m << 5) | (0x80 if a.flag('not') else 0)])
    nums = [as_int(v, 0, 0xFFFF) for v in vals]
    if len(nums) != (2 if m == 3 else 1):
        raise AsmError('range takes two values, the others one')
    return b, b''.join(le(n, 2) for n in nums)


def field_insn(op, a, third):
    """skip (19) and load (20): shared B0 bits 5-6, B1, B2 and extras."""
    w_code = size_code(a)
    w = 1 << w_code
    host = a.flag('host')
    b0 = op | (0x20 if a.flag('cursor') else 0) | (0x40 if host else 0)
    b1 = w_code | (0x04 if a.flag('align') else 0) | (text_code(a) << 3)
    extra = b''
    mul = a.key('mul')
    if mul is not None:
        b1 |= 0x20
        extra += bytes([as_int(mul, 0, 255, 'mul')])
    mask = a.key('mask')
    if mask is not None:
        b1 |= 0x40
        extra += value_bytes(w, as_int(mask, 0, None, 'mask'), host)
    return b0, b1, offset_operand(a), extra


def encode(words):
    """One instruction (not cond) from its words."""
    name, a = words[0], Args(words[1:])
    if name == 'raw':
        out = bytes.fromhex(''.join(a.words))
        a.words = []
    elif name == 'match':
        act, qos, typ = a.int('action', 0, 0, 7), a.int('qos', 0, 0, 15), a.int('type', 0, 0, 255)
        out = bytes([1 | (act << 5), qos | (0x10 if a.flag('continue') else 0), typ])
    elif name == 'seek':
        b0 = 4 | (0x20 if a.flag('cursor') else 0) | (0x40 if a.flag('end') else 0)
        if a.key('reg') is not None:
            b0 |= 0x80
            v = a.int('reg', lo=0, hi=0x7FFF)
        else:
            v = as_int(a.words.pop(0), -32768, 32767, 'offset')
        out = bytes([b0]) + le(v, 2)
    elif name == 'flag':
        m = ['set', 'clear', 'isset', 'isclear'].index(a.words.pop(0))
        out = bytes([5 | (m << 5), as_int(a.words.pop(0), 0, 255, 'flag bit')])
    elif name in ('kind', 'dir'):
        out = bytes([(6 if name == 'kind' else 7) | (as_int(a.words.pop(0), 0, 7) << 5)])
    elif name in ('addr1', 'addr2'):
        op = 8 if name == 'addr1' else 9
        spec = a.words.pop(0)
        if spec == 'none':
            out = bytes([op, 0])
        else:
            import ipaddress
            net = ipaddress.ip_network(spec, strict=True)
            m = 1 if net.version == 4 else 2
            out = bytes([op | (m << 5), net.prefixlen]) + net.network_address.packed
    elif name in ('port1', 'port2', 'len', 'count'):
        op = {'port1': 10, 'port2': 11, 'len': 12, 'count': 13}[name]
        b, imm = compare_tail(op, a, a.words.pop(0), a.words)
        a.words = []
        out = b + imm
    elif name == 'pair':
        sel = ['sum', 'dir0', 'dir1', 'zero'].index(a.words.pop(0))
        b, imm = compare_tail(25, a, a.words.pop(0), a.words)
        a.words = []
        out = b + bytes([sel]) + imm + b'\0' * (4 - len(imm))
    elif name == 'remain':
        b0 = 14 | (0x20 if a.flag('cursor') else 0) | (0x80 if a.flag('not') else 0)
        if a.key('reg') is not None:
            b0 |= 0x40
            v = a.int('reg', lo=0, hi=0xFFFF)
        else:
            v = as_int(a.words.pop(0), 0, 0xFFFF, 'length')
        out = bytes([b0]) + le(v, 2)
    elif name == 'search':
        nocase = a.flag('nocase')
        b0 = 15 | (0x20 if a.flag('cursor') else 0) | (0x40 if nocase else 0) | \
            (0x80 if a.flag('end') else 0)
        b1 = 1 if a.flag('not') else 0
        if a.key('startreg') is not None:
            b1 |= 2
            b2 = a.int('startreg', lo=0, hi=255)
        else:
            b2 = a.int('start', 0, 0, 255)
        depth = a.int('depth', 0, 0, 0xFFFF)
        pats = [fold(as_bytes(w)) if nocase else as_bytes(w) for w in a.words]
        a.words = []
        if not pats:
            raise AsmError('search needs a pattern')
        if len(pats) == 1:
            body = pats[0]
        else:
            b1 |= 8
            body = b''.join(bytes([len(p)]) + p for p in pats)
        if len(body) > 255 or any(len(p) > 255 for p in pats):
            raise AsmError('search pattern too long')
        out = bytes([b0, b1, b2]) + le(depth, 2) + bytes([len(body)]) + body
    elif name == 'source':
        s = a.words.pop(0)
        out = bytes([16, SOURCES[s] if s in SOURCES else as_int(s, 0, 255)])
    elif name == 'skip':
        b0, b1, b2, extra = field_insn(19, a, None)
        window = a.key('window', 'behind')
        if window == 'start':
            b1 |= 0x80
        elif window == 'end':
            b0 |= 0x80
        elif window != 'behind':
            raise AsmError('window= must be behind, start or end')
        out = bytes([b0, b1, b2, a.int('adj', 0, -128, 127) & 0xFF]) + extra
    elif name == 'load':
        dst = a.int('r', lo=0, hi=255)
        from_end = a.flag('end')
        b0, b1, b2, extra = field_insn(20, a, None)
        out = bytes([b0 | (0x80 if from_end else 0), b1, b2, dst]) + extra
    elif name == 'arith':
        dst = a.int('r', lo=0, hi=127)
        op = ARITH[a.key('op')]
        operand = a.int('operand', lo=-(1 << 31), hi=(1 << 32) - 1)
        src = a.key('src')
        host = a.flag('host')
        if src is not None:
            if not src.startswith('reg:'):
                raise AsmError('src= must be reg:R')
            w_code, b2, b1x, mask = 0, (as_int(src[4:], 0, 127) << 1) | 1, 0, b''
            base = 0
        else:
            w_code = size_code(a)
            b2 = a.int('at', lo=0, hi=127) << 1
            base = 0x20 if a.flag('cursor') else 0
            b1x = (text_code(a) << 3) | (0x80 if a.flag('end') else 0)
            mask = b''
            if a.key('mask') is not None and w_code != 3:
                b1x |= 0x20
                mask = value_bytes(1 << w_code, a.int('mask', lo=0), host)
        b0 = 21 | base | (w_code << 6)
        out = bytes([b0, op | b1x, b2, (dst << 1) | (1 if host else 0)]) + le(operand, 4) + mask
    elif name == 'cmp':
        host = a.flag('host')
        w_code = size_code(a)
        w = 1 << w_code
        b0 = 22 | (0x20 if a.flag('cursor') else 0) | (0x40 if host else 0) | \
            (0x80 if a.flag('not') else 0)
        b1 = w_code | (CMPLIST[a.key('op')] << 2) | (text_code(a) << 5)
        b2 = 0x04 if a.flag('end') else 0
        src = a.key('src')
        if src is not None:
            b3 = (as_int(src[4:], 0, 127) << 1) | 1
        elif a.key('atreg') is not None:
            b1 |= 0x80
            b3 = a.int('atreg', lo=0, hi=127) << 1
        else:
            b3 = a.int('at', lo=0, hi=127) << 1
        tail = b''
        if a.key('mask') is not None:
            b2 |= 1
            tail += value_bytes(w, a.int('mask', lo=0), host)
        regs = a.key('regs')
        if regs is not None:
            b2 |= 8
            ents = [bytes([as_int(r, 0, 255)]) for r in regs.split(',')]
        else:
            ents = [le(as_int(v, lo=-(1 << 63)), w) if w != 8 else le(as_int(v), 8)
                    for v in a.words]
            a.words = []
        if len(ents) != 1:
            b2 |= 2
            tail += bytes([len(ents)])
        out = bytes([b0, b1, b2, b3]) + tail + b''.join(ents)
    elif name == 'bytes':
        n = a.int('n', lo=1, hi=8)
        width = BYTES_WIDTH[n - 1]
        b1 = (0x01 if a.flag('cursor') else 0) | (0x02 if a.flag('end') else 0) | \
            (a.int('at', 0, 0, 31) << 3)
        ents = []
        for v in a.words:
            num = int.from_bytes(as_bytes(v), 'big') if v[0] in '"h' else as_int(v, 0)
            ents.append(le(num, width))
        a.words = []
        out = bytes([23 | ((n - 1) << 5), b1 | (0x04 if len(ents) != 1 else 0)])
        if len(ents) != 1:
            out += bytes([len(ents)])
        out += b''.join(ents)
    elif name == 'ext':
        out = bytes([24, as_int(a.words.pop(0), 0, 255, 'slot')])
    else:
        raise AsmError(f'unknown instruction {name!r}')
    a.done()
    return out


class Parser:
    def __init__(self, text):
        self.lines = tokenize(text)
        self.i = 0

    def err(self, msg):
        no = self.lines[min(self.i, len(self.lines) - 1)][0] if self.lines else 0
        return AsmError(f'line {no}: {msg}')

    def next(self):
        if self.i >= len(self.lines):
            raise self.err('unexpected end of input (missing "}"?)')
        line = self.lines[self.i]
        self.i += 1
        return line[1]

    def block_open(self, toks):
        if not toks or toks[-1] != '{':
            raise self.err('expected "{" at the end of the line')
        return toks[:-1]

    def parse_cond(self, toks):
        words = self.block_open(toks)
        a = Args(words[1:])
        m = {'any': 0, 'all': 1, 'each': 2}[a.words.pop(0)]
        neg = a.flag('not')
        a.done()
        body = b''
        while True:
            t = self.next()
            if t == ['}']:
                break
            body += self.parse_insn(t)
        if len(body) > 255:
            raise self.err('condition block longer than 255 bytes')
        return bytes([2 | (m << 5) | (0x80 if neg else 0), len(body)]) + body

    def parse_insn(self, toks):
        try:
            if toks[0] == 'cond':
                return self.parse_cond(toks)
            return encode(toks)
        except AsmError as e:
            if str(e).startswith('line '):
                raise
            raise self.err(str(e)) from None
        except (IndexError, KeyError, ValueError) as e:
            raise self.err(f'bad {toks[0]}: {e}') from None

    def parse_rule(self, toks):
        """Returns (bytes, number of rules including nested ones)."""
        words = self.block_open(toks)
        if len(words) != 2:
            raise self.err('rule takes its signature id: rule SID {')
        sid = as_int(words[1], 0, 0xFFFF, 'sid')
        body, kids, nkids = b'', b'', 0
        while True:
            t = self.next()
            if t == ['}']:
                break
            if t[0] == 'rule':
                kb, kn = self.parse_rule(t)
                kids += kb
                nkids += kn
            else:
                body += self.parse_insn(t)
        if kids:
            if nkids > 0xFFFF or len(kids) > 0xFFFF:
                raise self.err('too many child rules')
            body = bytes([3]) + le(nkids, 2) + le(len(kids), 2) + body
        if len(body) > 255:
            raise self.err(f'rule {sid}: body of {len(body)} bytes (255 at most)')
        return bytes([len(body)]) + le(sid, 2) + body + kids, 1 + nkids

    def parse_file(self, until_brace):
        f = {'version': 0, 'flags': 0, 'general': {}, 'detect': {}}
        while self.i < len(self.lines):
            t = self.next()
            if t == ['}'] and until_brace:
                return f
            if t[0] == 'version':
                f['version'] = as_int(t[1], 0, (1 << 64) - 1, 'version')
            elif t[0] == 'flags':
                f['flags'] = as_int(t[1], 0, 255, 'flags')
            elif t[0] == 'program':
                words = self.block_open(t)
                a = Args(words[2:])
                kind = a.int('kind', lo=0, hi=11)
                if words[1] == 'general':
                    d = a.int('dir', lo=0, hi=1)
                    if kind > 5:
                        raise self.err('general programs exist for kinds 0 to 5')
                    slot, table = 6 * d + kind, f['general']
                elif words[1] == 'detect':
                    slot, table = kind, f['detect']
                else:
                    raise self.err('program general|detect')
                a.done()
                if slot in table:
                    raise self.err('program given twice')
                rules, count = b'', 0
                while True:
                    r = self.next()
                    if r == ['}']:
                        break
                    if r[0] != 'rule':
                        raise self.err('a program holds rules')
                    rb, rn = self.parse_rule(r)
                    rules += rb
                    count += rn
                if count > 0xFFFF:
                    raise self.err('too many rules')
                table[slot] = le(count, 2) + b'\0' * 4 + rules
            else:
                raise self.err(f'unexpected {t[0]!r}')
        if until_brace:
            raise self.err('missing "}" of file')
        return f

    def parse(self):
        """A plain description, or named `file NAME {` blocks."""
        if self.lines and self.lines[0][1][0] == 'file':
            files = {}
            while self.i < len(self.lines):
                t = self.block_open(self.next())
                if len(t) != 2 or t[0] != 'file' or not re.fullmatch(r'\w+', t[1]):
                    raise self.err('expected: file NAME {')
                if t[1] in files:
                    raise self.err(f'file {t[1]} given twice')
                files[t[1]] = self.parse_file(True)
            return files
        return {None: self.parse_file(False)}


def build(f):
    area = b''
    tables = {'general': [-1] * 12, 'detect': [-1] * 12}
    for which in ('detect', 'general'):
        for slot, prog in sorted(f[which].items()):
            tables[which][slot] = len(area)
            area += prog
    head = struct.pack('<H10sBQ2s', MAGIC, b'\0' * 10, f['flags'], f['version'], b'\0' * 2)
    head += struct.pack('<12i', *tables['general']) + struct.pack('<12i', *tables['detect'])
    assert len(head) == HDR
    return head + area


def assemble(text):
    """Returns {name: file bytes}; the name is None for a plain description."""
    return {name: build(f) for name, f in Parser(text).parse().items()}


def c_header(files):
    out = ['/* written by xrasm from a rule description */', '#pragma once', '']
    for name, data in files.items():
        out.append(f'static const unsigned char xr_{name}[{len(data)}] = {{')
        for i in range(0, len(data), 16):
            out.append('  ' + ', '.join(f'0x{b:02x}' for b in data[i:i + 16]) + ',')
        out.append('};')
    out.append('')
    return '\n'.join(out)


def main(argv):
    import argparse
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument('input')
    ap.add_argument('-o', '--output', help='rule file to write')
    ap.add_argument('--c-header', help='write every file block as a C array')
    args = ap.parse_args(argv)
    try:
        with open(args.input, encoding='utf-8') as fh:
            files = assemble(fh.read())
    except (OSError, AsmError) as e:
        print(f'xrasm: {args.input}: {e}', file=sys.stderr)
        return 1
    import os
    outputs = []
    if args.output:
        if list(files) != [None]:
            print('xrasm: -o takes a plain description (no file blocks)', file=sys.stderr)
            return 1
        outputs.append((args.output, files[None]))
    if args.c_header:
        named = {k if k else 'rules': v for k, v in files.items()}
        outputs.append((args.c_header, c_header(named).encode()))
    if not outputs:
        print('xrasm: nothing to write (-o or --c-header)', file=sys.stderr)
        return 1
    for path, data in outputs:
        tmp = path + '.tmp'
        with open(tmp, 'wb') as fh:
            fh.write(data)
        os.replace(tmp, path)
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
