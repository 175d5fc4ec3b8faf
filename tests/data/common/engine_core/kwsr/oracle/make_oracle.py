#!/usr/bin/python3
"""Makes the "oracle" keyword model sets beside this script.

Remake with:  /usr/bin/python3 tests/data/common/engine_core/kwsr/oracle/make_oracle.py

Tests also call it to make damaged packs of a set at test time:
    make_oracle.py pack SET_DIR OUT.pack [--without ENTRY]... [--replace ENTRY FILE]...

An oracle model knows the answer: its network passes its input through, so
a frame whose feature lights pdf p scores p best. Phones are sil, a, b, c
(ids 1-4), one 3-state left-to-right HMM each, and a monophone tree with
pdf = (phone - 1) * 3 + state, so 12 pdfs; the lexicon has the keywords
"ba" (b a) and "cab" (c a b) and the filler "ab".

  feat/     single stage over one-hot feature frames through the
            pass-through front end (12 values a frame, value 1 at each lit
            pdf); the normalisation maps 1 to 0 and 0 to -10.
  audio/    single stage over 16-kHz PCM: a 12-bin log filter bank whose
            bin centres are in tones.txt, so a tone at the centre of bin p
            lights pdf p.
  cascade/  two stages: lp_kws/ is the audio stage, its filter bank kept
            every third frame (30 ms, the pass-through front end's shift),
            the top level a pass-through second stage that takes the first
            stage's rows.
  *.pack    the same sets as model packs (entries under the same names).

Each set also carries a word-independent confidence network (cc/wi, ten
inputs, zero weights, biases giving class 1 the probability 0.75) and
kwsr_cc.cfg, the set's configuration with the classifier switched on.
The model tree and topology come from kws_formats.py, the pack layout
from make_test_packs.py: both independent of the C++ readers.
"""

import importlib.util
import math
import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ENGINE_DATA = os.path.normpath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, ENGINE_DATA)
import kws_formats as kf  # noqa: E402


def load_module(name, path):
    found = importlib.util.spec_from_file_location(name, path)
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


packs = load_module("make_test_packs", os.path.join(
    ENGINE_DATA, "..", "..", "..", "common", "engine_core", "base", "make_test_packs.py"))

PDFS = 12
PHONES = ["sil", "a", "b", "c"]
LEFT_TO_RIGHT = [(0, [(0, 0.75), (1, 0.25)]),
                 (1, [(1, 0.5), (2, 0.5)]),
                 (2, [(2, 0.6), (3, 0.4)]),
                 (-1, [])]
TOPO = [([1, 2, 3, 4], LEFT_TO_RIGHT)]
LEXICON = [("ba", ["b", "a"]), ("cab", ["c", "a", "b"]), ("ab", ["a", "b"])]
KEYWORDS = ('{"word_list": [{"name": "ba", "threshold1": -0.02, "is_main": true, '
            '"type": "wakeup", "threshold2": 60, "pinyin": "b a"}, '
            '{"name": "cab", "threshold1": -0.02, "type": "action", "threshold2": 60}]}\n')
FILLERS = '{"word_list": [{"name": "ab"}]}\n'
# 12 mel bins between these frequencies at 16 kHz.
LOW_FREQ, HIGH_FREQ, RATE = 100.0, 7600.0, 16000


def model_files():
    tree = ("T", -1, [("T", 0, [None] + [("C", (p - 1) * 3 + k) for p in range(1, 5)])
                      for k in range(3)])
    triples = sorted((p, k, (p - 1) * 3 + k) for p in range(1, 5) for k in range(3))
    log_probs = [0.0]
    for _, state, _ in triples:
        log_probs.extend(math.log(p) for _, p in LEFT_TO_RIGHT[state][1])
    return kf.tree_file(1, 0, tree), kf.model_file(TOPO, triples, log_probs)


def token(t):
    return t.encode() + b" "


def int32(v):
    return b"\x04" + struct.pack("<i", v)


def float32(v):
    return b"\x04" + struct.pack("<f", v)


def numbers(values):
    return "[ " + " ".join(repr(float(v)) for v in values) + " ]"


def affine_net(weights, bias, softmax):
    """Kaldi binary nnet1: one AffineTransform (rows = outputs), optionally
    followed by a Softmax."""
    rows, cols = len(weights), len(weights[0])
    body = b"\x00B" + token("<Nnet>") + token("<AffineTransform>") + int32(rows) + int32(cols)
    body += token("FM") + int32(rows) + int32(cols)
    body += b"".join(struct.pack("<f", w) for row in weights for w in row)
    body += token("FV") + int32(rows) + b"".join(struct.pack("<f", b) for b in bias)
    if softmax:
        body += token("<Softmax>") + int32(rows) + int32(rows)
    return body + token("</Nnet>")


def mvn(dim, shift, scale):
    return ("<Nnet>\n<Splice> %d %d\n[ 0 ]\n" % (dim, dim)
            + "<AddShift> %d %d\n<LearnRateCoef> 0 %s\n" % (dim, dim, numbers([shift] * dim))
            + "<Rescale> %d %d\n<LearnRateCoef> 0 %s\n" % (dim, dim, numbers([scale] * dim))
            + "</Nnet>\n").encode()


def mel(f):
    return 1127.0 * math.log(1.0 + f / 700.0)


def bin_centres():
    lo, hi = mel(LOW_FREQ), mel(HIGH_FREQ)
    delta = (hi - lo) / (PDFS + 1)
    return [700.0 * (math.exp((lo + (b + 1) * delta) / 1127.0) - 1.0) for b in range(PDFS)]


def recognizer_cfg(version, extra, front_end):
    lines = ["--KwsrRecognizer::kws_mode=true",
             "--KwsrRecognizer::lexicon_file=lexicon.txt",
             "--KwsrRecognizer::phone_table_file=phones.txt",
             "--KwsrRecognizer::fillers_file=fillers.json",
             "--KwsrRecognizer::am_file=oracle",
             "--KwsrRecognizer::am_nn_file=oracle",
             "--KwsrRecognizer::am_nn_format=kaldi_nnet1",
             "--KwsrRecognizer::am_use_logsoftmax=false",
             "--KwsrRecognizer::cc_model=scp:cc.scp",
             "--KwsrRecognizer::mdl_version=" + version] + extra + front_end
    return ("\n".join(lines) + "\n").encode()


PASS_THROUGH = ["--PassByFrondEnd.featureDim=12", "--PassByFrondEnd.melBins=12",
                "--PassByFrondEnd.state_two=true"]
AUDIO = ["--input-type=FE_16K_16BIT_PCM", "--output-type=FE_LOGFB",
         "--Waveform2Filterbank::num-mel-bins=%d" % PDFS,
         "--Waveform2Filterbank::low-freq=%g" % LOW_FREQ,
         "--Waveform2Filterbank::high-freq=%g" % HIGH_FREQ,
         "--Waveform2Filterbank::dither=0"]
# Log filter-bank levels of a lit bin and of an unlit one for the tones the
# tests synthesise (amplitude 8000): mapped to about 0 and -10.
AUDIO_LIT, AUDIO_UNLIT = 27.0, 7.0


def stage_files(version, front_end, shift, scale, extra=()):
    tree, model = model_files()
    identity = [[1.0 if i == j else 0.0 for j in range(PDFS)] for i in range(PDFS)]
    cc_bias = [0.0, math.log(3.0)]
    files = {
        "oracle.tree": tree,
        "oracle.mdl": model,
        "oracle.net": affine_net(identity, [0.0] * PDFS, False),
        "oracle.pri": (numbers([1.0] * PDFS) + "\n").encode(),
        "oracle.mvn": mvn(PDFS, shift, scale),
        "phones.txt": "".join(p + "\n" for p in PHONES).encode(),
        "lexicon.txt": "".join(w + " " + " ".join(p) + "\n" for w, p in LEXICON).encode(),
        "fillers.json": FILLERS.encode(),
        "keywords.json": KEYWORDS.encode(),
        "cc.scp": b"wi WI-CC cc/wi\n",
        "cc/wi.net": affine_net([[0.0] * 10, [0.0] * 10], cc_bias, True),
        "cc/wi.pri": (numbers([1.0, 1.0]) + "\n").encode(),
        "cc/wi.mvn": mvn(10, 0.0, 1.0),
        "kwsr.cfg": recognizer_cfg(version, list(extra), front_end),
        "kwsr_cc.cfg": recognizer_cfg(version, list(extra) + ["--KwsrRecognizer::use_cc=true"],
                                      front_end),
    }
    return files


def write_set(name, files):
    for rel, data in files.items():
        path = os.path.join(HERE, name, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
    entries = [(rel.encode(), files[rel]) for rel in sorted(files)]
    data, _, _ = packs.build(entries)
    with open(os.path.join(HERE, name + ".pack"), "wb") as f:
        f.write(data)


def pack_command(argv):
    src, out = argv[0], argv[1]
    without, replace = set(), {}
    i = 2
    while i < len(argv):
        if argv[i] == "--without":
            without.add(argv[i + 1])
            i += 2
        elif argv[i] == "--replace":
            with open(argv[i + 2], "rb") as f:
                replace[argv[i + 1]] = f.read()
            i += 3
        else:
            raise SystemExit("unknown argument " + argv[i])
    files = {}
    for root, _, names in os.walk(src):
        for name in names:
            rel = os.path.relpath(os.path.join(root, name), src).replace(os.sep, "/")
            with open(os.path.join(root, name), "rb") as f:
                files[rel] = f.read()
    files.update(replace)
    entries = [(rel.encode(), files[rel]) for rel in sorted(files) if rel not in without]
    data, _, _ = packs.build(entries)
    with open(out, "wb") as f:
        f.write(data)


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "pack":
        pack_command(sys.argv[2:])
        return
    feat = stage_files("oracle-feat-1", PASS_THROUGH, -1.0, 10.0)
    write_set("feat", feat)

    audio_scale = 10.0 / (AUDIO_LIT - AUDIO_UNLIT)
    audio = stage_files("oracle-audio-1", AUDIO, -AUDIO_LIT, audio_scale)
    write_set("audio", audio)

    # Second stage: the first stage's 12-value rows, one a frame, kept whole.
    second = stage_files("oracle-second-1", PASS_THROUGH, -AUDIO_LIT, audio_scale,
                         ["--KwsrRecognizer::state_two=true"])
    cascade = dict(second)
    decimated = [o.replace("=FE_LOGFB", "=FE_LOGFB+Dec3") for o in AUDIO]
    for rel, data in stage_files("oracle-first-1", decimated, -AUDIO_LIT, audio_scale).items():
        cascade["lp_kws/" + rel] = data
    write_set("cascade", cascade)

    with open(os.path.join(HERE, "tones.txt"), "w") as f:
        f.write("# pdf centre_hz (bin p of the audio sets' filter bank)\n")
        for p, hz in enumerate(bin_centres()):
            f.write("%d %.3f\n" % (p, hz))


if __name__ == "__main__":
    main()
