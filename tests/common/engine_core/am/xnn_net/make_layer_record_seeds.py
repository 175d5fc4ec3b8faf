#!/usr/bin/python3
"""Remakes the seeds of the layer-record fuzz target (fuzz/corpus/layer_record)
from the records xnn_reference.py writes: one byte naming the layer kind
(0 int16 CFSMN, 1 int16 deep CFSMN, 2 exported float deep CFSMN, 3 int16
BLSTM, 4 int16 block softmax), then the record after its "Layer" tag and
kind. Run from the repository root: tests/.../make_layer_record_seeds.py
"""
import os
import sys
import tempfile

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import xnn_reference  # noqa: E402

OUT = os.path.join("fuzz", "corpus", "layer_record")


def main():
    r = np.random.default_rng(1)
    dim, hid, cells, inputs, outputs, frames = 5, 6, 3, 4, 5, 9
    a = {"x": r.uniform(-1, 1, (dim, frames)), "sx": r.uniform(-1, 1, (inputs, frames)),
         "cl": r.uniform(-1, 1, (dim, 3)), "cr": r.uniform(-1, 1, (dim, 2)),
         "dl": r.uniform(-.5, .5, (dim, 2)), "dlin": r.uniform(-.5, .5, (hid, dim)),
         "dproj": r.uniform(-.5, .5, (dim, hid)), "dbias": r.uniform(-.2, .5, (hid, 1)),
         "sw": r.uniform(-1, 1, (inputs, outputs)), "sb": r.uniform(-.3, .3, (outputs, 1)),
         "sdims": np.array([[2.0], [3.0]])}
    for d in "fb":
        a[d + "wi"] = r.uniform(-.7, .7, (dim, 4 * cells))
        a[d + "wr"] = r.uniform(-.7, .7, (cells, 4 * cells))
        a[d + "b"] = r.uniform(-.7, .7, (4 * cells, 1))
        a[d + "p"] = r.uniform(-.7, .7, (cells, 3))
    os.makedirs(OUT, exist_ok=True)
    with tempfile.TemporaryDirectory() as d:
        xnn_reference.file_forms(a, {"cls": 1, "crs": 2, "dls": 2}, d)
        kinds = [("cfsmn16", 9), ("deep16", 9), ("deep_export", 0), ("blstm16", 9), ("bsm16", 9)]
        for i, (name, skip) in enumerate(kinds):
            with open(os.path.join(d, name + ".layer"), "rb") as f:
                record = f.read()
            with open(os.path.join(OUT, name), "wb") as f:
                f.write(bytes([i]) + record[skip:])


if __name__ == "__main__":
    main()
