#!/usr/bin/python3
"""Makes the small keyword-search fixtures beside this script.

Remake with:  /usr/bin/python3 tests/data/common/engine_core/make_fixtures.py
Every file is written by kws_formats.py from the byte layouts alone; the
expected values the tests check are printed in the comments below.
"""

import math
import os

import kws_formats as kf

HERE = os.path.dirname(os.path.abspath(__file__))

# Phones: 1 sil, 2 a, 3 b, 4 c. One 3-state left-to-right entry for all.
LEFT_TO_RIGHT = [(0, [(0, 0.75), (1, 0.25)]),
                 (1, [(1, 0.5), (2, 0.5)]),
                 (2, [(2, 0.6), (3, 0.4)]),
                 (-1, [])]
TOPO = [([1, 2, 3, 4], LEFT_TO_RIGHT)]

# Triphone tree: pdf class first, then the central phone; phone a's first
# state also asks its right neighbour (b or c -> pdf 12, else pdf 3).
# pdf = (phone - 1) * 3 + class otherwise, so pdfs run 0 .. 12.
def central_table(pdf_class):
    entries = [None]
    for phone in range(1, 5):
        pdf = (phone - 1) * 3 + pdf_class
        if phone == 2 and pdf_class == 0:
            entries.append(("S", 2, [3, 4], ("C", 12), ("C", pdf)))
        else:
            entries.append(("C", pdf))
    return ("T", 1, entries)


TREE = ("T", -1, [central_table(k) for k in range(3)])


def eval_map(m, event):
    if m is None:
        return None
    if m[0] == "C":
        return m[1]
    value = event.get(m[1])
    if value is None:
        return None
    if m[0] == "T":
        return eval_map(m[2][value], event) if 0 <= value < len(m[2]) else None
    return eval_map(m[3] if value in m[2] else m[4], event)


def triples():
    found = set()
    for left in range(1, 5):
        for phone in range(1, 5):
            for right in range(1, 5):
                for k in range(3):
                    pdf = eval_map(TREE, {-1: k, 0: left, 1: phone, 2: right})
                    found.add((phone, k, pdf))
    return sorted(found)


def log_probs(trips):
    out = [0.0]
    for phone, state, _ in trips:
        out.extend(math.log(p) for _, p in LEFT_TO_RIGHT[state][1])
    return out


def write(rel, data):
    path = os.path.join(HERE, rel)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def main():
    trips = triples()  # 13 triples, 26 transition ids
    write("kaldi/tri.tree", kf.tree_file(3, 1, TREE))
    write("kaldi/tri.mdl", kf.model_file(TOPO, trips, log_probs(trips)))
    # Same model with the log probabilities stored as doubles.
    write("kaldi/tri_dv.mdl", kf.model_file(TOPO, trips, log_probs(trips), double=True))
    # An older tree with a ToLength section before ToPdf.
    write("kaldi/tolength.tree", kf.tree_file(3, 1, ("C", 7), to_length=("C", 3)))

    phones = ["sil", "a", "b", "c"]  # ids 1..4
    with open(os.path.join(HERE, "lex/phones.txt"), "w") as f:
        f.write("".join(p + "\n" for p in phones))
    ids = {p: i + 1 for i, p in enumerate(phones)}
    lexicon = [("ba", ["b", "a"]), ("ab", ["a", "b"]), ("ab", ["a", "b", "sil"]),
               ("ab", ["c"]), ("<tag>", ["sil"]), ("cab", ["c", "a", "b"])]
    with open(os.path.join(HERE, "lex/lexicon.txt"), "w") as f:
        f.write("".join(w + " " + " ".join(p) + "\n" for w, p in lexicon))
    words = kf.build_lexicon([(w, [ids[p] for p in ph]) for w, ph in lexicon], ids["sil"])
    write("lex/lexicon.sortedpls", kf.write_lexicon(words))
    write("lex/lexicon_narrow.sortedpls", kf.write_lexicon(words, header=False, width=1))

    # Network: start 0 -(5:1)-> 1 -(7:2)-> 2 (final), 1 -(0:0)-> 0, 2 has no arcs.
    wfst = kf.wfst_from_arcs([[(5, 1, -0.5, 1)], [(7, 2, -1.25, 2), (0, 0, 0.0, 0)], []],
                             finals=[2], osyms=["<eps>", "!@!SIL!@!", "<SB>", "hello"])
    write("kwsr/small.wfst", kf.write_wfst(wfst))
    graph = {"keyword_end_state": 2, "sil_phone": 1, "filler_phones": [2, 3],
             "exclusive_phones": [4], "wfst": wfst}
    write("kwsr/small.kwsgraph", kf.write_graph(graph))
    write("kwsr/noflags.kwsgraph", kf.write_graph(graph, flags=0))


if __name__ == "__main__":
    main()
