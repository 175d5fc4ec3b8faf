#!/usr/bin/python3
"""Independent CTC prefix beam search, for the decoder tests.

Usage: ctc_prefix_reference.py POSTERIORS SCORE_BEAM PATH_BEAM
POSTERIORS: text, one frame per line, the unit probabilities (unit 0 is the
blank). Prints the final prefixes best first as JSON: labels, blank and label
probabilities, and the frame and probability of each label's peak.
Arithmetic in float32, as the decoder does.
"""

import json
import sys

import numpy as np

F = np.float32
FLOOR = F(0.05)
MAX_BLANK_RUN = 100


def empty():
    return {"labels": (), "pb": F(1.0), "pl": F(0.0), "path": [], "last": 0, "run": 0}


def candidates(row, k, frame):
    # Highest first; among equal values the lower unit stays ahead.
    order = sorted(range(len(row)), key=lambda u: (-row[u], u))[:k]
    return [(u, F(row[u])) for u in order if row[u] > FLOOR]


def step(beam, cands, frame):
    out = {}

    def entry(key):
        if key not in out:
            out[key] = {"labels": key, "pb": F(0), "pl": F(0), "path": None, "last": 0, "run": 0}
        return out[key]

    for label, p in cands:
        for s in beam:
            if label == 0:
                n = entry(s["labels"])
                if n["path"] is None:
                    n["path"] = [list(e) for e in s["path"]]
                n["last"] = 0
                n["run"] = s["run"] + 1
                n["pb"] = F(n["pb"] + F(F(s["pb"] + s["pl"]) * p))
            elif s["path"] and s["path"][-1][0] == label:
                if abs(s["pl"]) >= 1e-8:
                    n = entry(s["labels"])
                    n["last"] = label
                    n["path"] = [list(e) for e in s["path"]]
                    if p > n["path"][-1][2]:
                        n["path"][-1][1] = frame
                        n["path"][-1][2] = p
                    n["pl"] = F(n["pl"] + F(s["pl"] * p))
                if abs(s["pb"]) >= 1e-8:
                    key = s["labels"] + (label,)
                    n = entry(key)
                    n["last"] = label
                    n["path"] = [list(e) for e in s["path"]] + [[label, frame, p]]
                    n["pl"] = F(n["pl"] + F(s["pb"] * p))
            else:
                key = s["labels"] + (label,)
                fresh = key not in out
                n = entry(key)
                if fresh:
                    n["path"] = [list(e) for e in s["path"]] + [[label, frame, p]]
                elif p > n["path"][-1][2]:
                    n["path"][-1][1] = frame
                    n["path"][-1][2] = p
                n["last"] = label
                n["pl"] = F(n["pl"] + F(F(s["pb"] + s["pl"]) * p))
    return out


def main():
    rows = [np.array([F(v) for v in line.split()], dtype=F)
            for line in open(sys.argv[1]) if line.strip()]
    score_beam, path_beam = int(sys.argv[2]), int(sys.argv[3])
    beam = [empty()]
    for frame, row in enumerate(rows):
        cands = candidates(row, score_beam, frame)
        if not cands:
            beam = [empty()]
            continue
        beam.sort(key=lambda s: -(s["pb"] + s["pl"]))
        out = step(beam, cands, frame)
        kept = []
        for key in sorted(out):
            n = out[key]
            score = F(n["pb"] + n["pl"])
            if n["run"] > MAX_BLANK_RUN or abs(score) < 1e-8:
                continue
            if len(kept) >= path_beam and not score > min(F(k["pb"] + k["pl"]) for k in kept):
                continue
            kept.append(n)
            if len(kept) > path_beam:
                worst = min(range(len(kept)), key=lambda i: (kept[i]["pb"] + kept[i]["pl"], i))
                kept.pop(worst)
        beam = kept if kept else [empty()]
    beam.sort(key=lambda s: -(s["pb"] + s["pl"]))
    json.dump([{"labels": list(s["labels"]), "pb": float(s["pb"]), "pl": float(s["pl"]),
                "frames": [e[1] for e in s["path"]], "probs": [float(e[2]) for e in s["path"]]}
               for s in beam], sys.stdout)
    sys.stdout.write("\n")


if __name__ == "__main__":
    main()
