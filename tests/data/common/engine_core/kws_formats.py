#!/usr/bin/python3
"""Independent readers and writers of the keyword-search data files.

Written from the byte layouts alone (struct, no project code), so that the
C++ readers and writers are checked against a second implementation:

  wfst_bin_v001 / wfst_sym_tab_v000   search networks and their symbol tables
  kwsgraph_bin_v001                  keyword graphs
  sortedpls                          lexicon images (with or without header)
  Kaldi binary .tree / .mdl          decision trees and transition models

Command line (used by the tests):
  kws_formats.py dump-wfst FILE       JSON of a wfst_bin_v001 file
  kws_formats.py dump-graph FILE      JSON of a kwsgraph_bin_v001 file
  kws_formats.py dump-lexicon FILE    JSON of a sortedpls image
  kws_formats.py fst-text FILE        OpenFst text (arcs, then finals) of the
                                      network in a wfst or kwsgraph file
  kws_formats.py write-wfst JSON OUT  a wfst_bin_v001 file from dump-wfst JSON
"""

import json
import struct
import sys

WFST_MAGIC = b"wfst_bin_v001"
SYM_MAGIC = b"wfst_sym_tab_v000"
GRAPH_MAGIC = b"kwsgraph_bin_v001"
PLS_MAGIC = b"sortedpls"
PLS_HEADER = b"quantbit"


class Reader:
    def __init__(self, data):
        self.data = data
        self.pos = 0

    def take(self, n):
        if self.pos + n > len(self.data):
            raise ValueError("truncated at %d (+%d)" % (self.pos, n))
        out = self.data[self.pos:self.pos + n]
        self.pos += n
        return out

    def unpack(self, fmt):
        size = struct.calcsize("<" + fmt)
        return struct.unpack("<" + fmt, self.take(size))

    def peek(self):
        return self.data[self.pos] if self.pos < len(self.data) else None


# --- wfst_sym_tab_v000 -------------------------------------------------------

def write_symbols(symbols):
    out = bytearray(SYM_MAGIC)
    out += struct.pack("<q", len(symbols))
    for s in symbols:
        b = s.encode("utf-8")
        out += struct.pack("<i", len(b)) + b
    return bytes(out)


def read_symbols(r):
    if r.take(len(SYM_MAGIC)) != SYM_MAGIC:
        raise ValueError("bad symbol table magic")
    (count,) = r.unpack("q")
    symbols = []
    for _ in range(count):
        (n,) = r.unpack("i")
        symbols.append(r.take(n).decode("utf-8"))
    return symbols


# --- wfst_bin_v001 -----------------------------------------------------------

def write_wfst(w):
    """w: dict with start, states [[first, num, reserved]], arcs
    [[ilabel, olabel, weight, next]], finals [ids], isyms/osyms (lists or None)."""
    out = bytearray(WFST_MAGIC)
    isyms, osyms = w.get("isyms"), w.get("osyms")
    out += struct.pack("<BBiqqq", isyms is not None, osyms is not None, w["start"],
                       len(w["states"]), len(w["arcs"]), len(w["finals"]))
    for s in w["states"]:
        out += struct.pack("<iii", *s)
    for a in w["arcs"]:
        out += struct.pack("<iifi", a[0], a[1], a[2], a[3])
    for f in w["finals"]:
        out += struct.pack("<i", f)
    if isyms is not None:
        out += write_symbols(isyms)
    if osyms is not None:
        out += write_symbols(osyms)
    return bytes(out)


def read_wfst(r):
    if r.take(len(WFST_MAGIC)) != WFST_MAGIC:
        raise ValueError("bad wfst magic")
    has_in, has_out, start, n, a, f = r.unpack("BBiqqq")
    w = {"start": start,
         "states": [list(r.unpack("iii")) for _ in range(n)],
         "arcs": [list(r.unpack("iifi")) for _ in range(a)],
         "finals": [r.unpack("i")[0] for _ in range(f)],
         "isyms": read_symbols(r) if has_in else None,
         "osyms": read_symbols(r) if has_out else None}
    return w


def wfst_from_arcs(arcs_by_state, finals, osyms=None, isyms=None):
    """Flat network from per-state arc lists [(ilabel, olabel, weight, next)]."""
    states, arcs = [], []
    for state_arcs in arcs_by_state:
        states.append([len(arcs), len(state_arcs), 0])
        arcs.extend([list(a) for a in state_arcs])
    return {"start": 0, "states": states, "arcs": arcs, "finals": list(finals),
            "isyms": isyms, "osyms": osyms}


def fst_text(w):
    """OpenFst text form: the start state's arcs first (fstcompile takes the
    first line's source as the start), then the rest, then the finals."""
    order = [w["start"]] + [s for s in range(len(w["states"])) if s != w["start"]]
    lines = []
    for s in order:
        first, num, _ = w["states"][s]
        for il, ol, weight, nxt in w["arcs"][first:first + num]:
            lines.append("%d\t%d\t%d\t%d\t%.9g" % (s, nxt, il, ol, weight))
    for f in w["finals"]:
        lines.append("%d" % f)
    return "\n".join(lines) + "\n"


# --- kwsgraph_bin_v001 -------------------------------------------------------

def write_graph(g, flags=0xFF):
    out = bytearray(GRAPH_MAGIC)
    out += struct.pack("<BBiH", 1, flags, g["keyword_end_state"], g["sil_phone"])
    if flags & 1:
        out += struct.pack("<H", len(g["filler_phones"]))
        out += struct.pack("<%dH" % len(g["filler_phones"]), *g["filler_phones"])
    if flags & 2:
        out += struct.pack("<H", len(g["exclusive_phones"]))
        out += struct.pack("<%dH" % len(g["exclusive_phones"]), *g["exclusive_phones"])
    out += write_wfst(g["wfst"])
    return bytes(out)


def read_graph(r):
    if r.take(len(GRAPH_MAGIC)) != GRAPH_MAGIC:
        raise ValueError("bad graph magic")
    _, flags, end_state, sil = r.unpack("BBiH")
    g = {"keyword_end_state": end_state, "sil_phone": sil}
    if flags & 1:
        (p,) = r.unpack("H")
        g["filler_phones"] = list(r.unpack("%dH" % p))
    if flags & 2:
        (x,) = r.unpack("H")
        g["exclusive_phones"] = list(r.unpack("%dH" % x))
    g["wfst"] = read_wfst(r)
    return g


# --- sortedpls ---------------------------------------------------------------

SPECIALS = [("<unk>", 3), ("</s>", 2), ("<s>", 2), ("!@!SIL!@!", 4)]


def word_type(text):
    if text in ("<s>", "</s>"):
        return 2
    if text == "<unk>":
        return 3
    if text.startswith("<") and text.endswith(">"):
        return 1
    return 0


def build_lexicon(entries, sil_id):
    """entries: [(word, [phone ids])] in any order. Returns words as
    [(text, [(type, [phones])])] in image order: the four specials, then the
    words sorted byte-wise, each word's units by (count, packed phone bytes),
    duplicates dropped."""
    by_word = {}
    for word, phones in entries:
        if word in ("<s>", "</s>", "<unk>"):
            continue
        by_word.setdefault(word.encode("utf-8"), set()).add(tuple(phones))
    words = [(t, [(ty, [sil_id] if ty == 4 else [])]) for t, ty in SPECIALS]
    for key in sorted(by_word):
        text = key.decode("utf-8")
        prons = sorted(by_word[key],
                       key=lambda p: (len(p), struct.pack("<%dh" % len(p), *p)))
        words.append((text, [(word_type(text), list(p)) for p in prons[:251]]))
    return words


def write_lexicon(words, header=True, width=2, reserved=bytes(32)):
    units, phones = [], []
    for _, word_units in words:
        for variant, (ty, ph) in enumerate(word_units):
            units.append((ty, len(units), variant, len(ph)))
            phones.extend(ph)
    texts = [t.encode("utf-8") + b"\0" for t, _ in words]
    pfmt = "h" if width == 2 else "B"
    pron = struct.pack("<%d%s" % (len(phones), pfmt), *phones)
    out = bytearray()
    if header:
        out += PLS_HEADER + struct.pack("<i", width) + reserved
    out += PLS_MAGIC
    out += struct.pack("<iiiiBII", len(units), len(words), 4, 4, 64,
                       sum(len(t) for t in texts), len(pron))
    for u in units:
        out += struct.pack("<BiBH", *u)
    out += pron
    first = 0
    for _, word_units in words:
        out += struct.pack("<iB", first, len(word_units))
        first += len(word_units)
    out += b"".join(texts)
    out += b"".join(struct.pack("<H", len(t)) for t in texts)
    return bytes(out)


def read_lexicon(r):
    width, reserved = 1, bytes(32)
    if r.data[:8] == PLS_HEADER:
        r.take(8)
        (width,) = r.unpack("i")
        reserved = r.take(32)
    if r.take(9) != PLS_MAGIC:
        raise ValueError("bad sortedpls magic")
    nu, nw, su, sw, _, tb, pb = r.unpack("iiiiBII")
    units = [list(r.unpack("BiBH")) for _ in range(nu)]
    pron = r.take(pb)
    pfmt = "h" if width == 2 else "B"
    ids = list(struct.unpack("<%d%s" % (pb // width, pfmt), pron))
    recs = [list(r.unpack("iB")) for _ in range(nw)]
    text = r.take(tb)
    lengths = [r.unpack("H")[0] for _ in range(nw)]
    words, pos, at = [], 0, 0
    for (first, count), n in zip(recs, lengths):
        word_units = []
        for ty, uid, variant, pc in units[first:first + count]:
            word_units.append({"type": ty, "id": uid, "variant": variant,
                               "phones": ids[at:at + pc]})
            at += pc
        words.append({"text": text[pos:pos + n - 1].decode("utf-8"), "units": word_units})
        pos += n
    return {"width": width, "reserved": list(reserved), "special_units": su,
            "special_words": sw, "words": words}


# --- Kaldi binary (.tree, .mdl) ----------------------------------------------

def k_token(t):
    return t.encode() + b" "


def k_int(v):
    return b"\x04" + struct.pack("<i", v)


def k_uint(v):
    return b"\xfc" + struct.pack("<I", v)


def k_float(v):
    return b"\x04" + struct.pack("<f", v)


def k_int_vector(vals):
    return b"\x04" + struct.pack("<i", len(vals)) + struct.pack("<%di" % len(vals), *vals)


def k_float_vector(vals, double=False):
    if double:
        return k_token("DV") + k_int(len(vals)) + struct.pack("<%dd" % len(vals), *vals)
    return k_token("FV") + k_int(len(vals)) + struct.pack("<%df" % len(vals), *vals)


# Event maps as nested tuples: ("C", answer), ("T", key, [maps or None]),
# ("S", key, [yes-set], yes, no), None for NULL.
def event_map(m):
    if m is None:
        return k_token("NULL")
    if m[0] == "C":
        return k_token("CE") + k_int(m[1])
    if m[0] == "T":
        return (k_token("TE") + k_int(m[1]) + k_uint(len(m[2])) + k_token("(") +
                b"".join(event_map(c) for c in m[2]) + k_token(")"))
    if m[0] == "S":
        return (k_token("SE") + k_int(m[1]) + k_int_vector(m[2]) + k_token("{") +
                event_map(m[3]) + event_map(m[4]) + k_token("}"))
    raise ValueError(m)


def tree_file(width, central, tree, to_length=None, header=True):
    out = b"\0B" if header else b""
    out += k_token("ContextDependency") + k_int(width) + k_int(central)
    if to_length is not None:
        out += k_token("ToLength") + event_map(to_length)
    return out + k_token("ToPdf") + event_map(tree) + k_token("EndContextDependency")


def topology(entries):
    """entries: [([phones], [(pdf_class, [(dest, prob)])])]."""
    phone2idx = []
    phones = []
    for e, (plist, _) in enumerate(entries):
        for p in plist:
            while len(phone2idx) <= p:
                phone2idx.append(-1)
            phone2idx[p] = e
            phones.append(p)
    out = k_token("<Topology>") + k_int_vector(sorted(phones)) + k_int_vector(phone2idx)
    out += k_int(len(entries))
    for _, states in entries:
        out += k_int(len(states))
        for pdf_class, trans in states:
            out += k_int(pdf_class) + k_int(len(trans))
            for dest, prob in trans:
                out += k_int(dest) + k_float(prob)
    return out + k_token("</Topology>")


def model_file(topo_entries, triples, log_probs, header=True, double=False):
    out = b"\0B" if header else b""
    out += k_token("<TransitionModel>") + topology(topo_entries)
    out += k_token("<Triples>") + k_int(len(triples))
    for t in triples:
        out += k_int(t[0]) + k_int(t[1]) + k_int(t[2])
    out += k_token("</Triples>") + k_token("<LogProbs>")
    out += k_float_vector(log_probs, double) + k_token("</LogProbs>")
    return out + k_token("</TransitionModel>")


def main(argv):
    cmd = argv[1]
    if cmd == "write-wfst":
        with open(argv[2]) as f:
            w = json.load(f)
        with open(argv[3], "wb") as f:
            f.write(write_wfst(w))
        return 0
    with open(argv[2], "rb") as f:
        r = Reader(f.read())
    if cmd == "dump-wfst":
        obj = read_wfst(r)
    elif cmd == "dump-graph":
        obj = read_graph(r)
    elif cmd == "dump-lexicon":
        obj = read_lexicon(r)
    elif cmd == "fst-text":
        w = read_graph(r)["wfst"] if r.data.startswith(GRAPH_MAGIC) else read_wfst(r)
        sys.stdout.write(fst_text(w))
        return 0
    else:
        raise SystemExit("unknown command " + cmd)
    if r.pos != len(r.data):
        raise SystemExit("trailing bytes: %d" % (len(r.data) - r.pos))
    json.dump(obj, sys.stdout, sort_keys=True)
    sys.stdout.write("\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
