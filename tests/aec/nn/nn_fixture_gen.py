#!/usr/bin/python3
"""Independent reference for the compact network tests (numpy + struct).

Writes compact network model files with the struct module and the float
forward pass of each network computed with numpy in float64, plus tables of
binary16 conversions taken from numpy.float16. The tests run it into a fresh
temporary directory:  /usr/bin/python3 nn_fixture_gen.py <out_dir>
Nothing it writes is checked in; it is seeded, so every run is the same.
"""
import os
import struct
import sys

import numpy as np


def counted(data, elem_size):
    data = bytes(data)
    if not data:
        return struct.pack("<i", 0)
    return struct.pack("<ii", elem_size, len(data) // elem_size) + data


def int_vector(values):
    values = list(values)
    if not values:
        return struct.pack("<i", 0)
    return struct.pack("<i", len(values)) + struct.pack("<%di" % len(values), *values)


class Net:
    """Layer arrays of one model plus the float reference of each layer."""

    def __init__(self, input_dim, all_float=False):
        self.input_dim = input_dim
        self.dims = [input_dim]
        self.types = []
        self.fsmn = []
        self.shifts = bytearray()
        self.biases = bytearray()
        self.weights = bytearray()
        self.coefs = bytearray()
        self.sub = b""
        self.offset = None
        self.scale = None
        self.offset_exp = 0
        self.scale_shift = 0
        self.all_float = all_float
        self.ops = []  # (kind, params) for the reference

    def out_dim(self):
        return self.dims[-1]

    def norm(self, rng):
        d = self.input_dim
        self.offset_exp = 12
        self.scale_shift = 14
        self.offset = np.round(rng.uniform(-0.5, 0.5, d) * 2**12).astype(np.int32)
        self.scale = np.round(rng.uniform(0.5, 2.0, d) * 2**14).astype(np.int32)

    def fixed_affine(self, rng, code, out):
        d = self.out_dim()
        shifts = rng.integers(6, 9, out)
        w = rng.integers(-100, 101, (out, d)).astype(np.int8)
        self.types.append(code)
        self.dims.append(out)
        self.shifts += bytes(np.int8(s) for s in shifts)
        self.weights += w.tobytes()
        wv = w.astype(np.float64) * (2.0 ** -shifts.astype(np.float64))[:, None]
        b = None
        if code in (0, 6, 9):
            bv = rng.uniform(-0.3, 0.3, out)
            bi = np.round(bv * 2.0 ** (15 + shifts)).astype(np.int32)
            self.biases += bi.tobytes()
            b = bi.astype(np.float64) * 2.0 ** -(15.0 + shifts)
        act = {0: "linear", 3: "linear", 6: "relu", 9: "sigmoid"}[code]
        self.ops.append(("affine", wv, b, act))

    def float_affine(self, rng, code, out):
        d = self.out_dim()
        half = code % 3 == 2
        w = rng.uniform(-1, 1, (out, d)) / np.sqrt(d)
        if half:
            w16 = w.astype(np.float16)
            self.weights += w16.tobytes()
            wv = w16.astype(np.float64)
        else:
            w32 = w.astype(np.float32)
            self.weights += w32.tobytes()
            wv = w32.astype(np.float64)
        b = None
        if code not in (4, 5):
            b32 = rng.uniform(-0.3, 0.3, out).astype(np.float32)
            self.biases += b32.tobytes()
            b = b32.astype(np.float64)
        self.types.append(code)
        self.dims.append(out)
        base = code - code % 3
        act = {0: "linear", 3: "linear", 6: "relu", 9: "sigmoid"}[base]
        self.ops.append(("affine", wv, b, act))

    def fsmn_layer(self, rng, p0, p1, p2, p3):
        d = self.out_dim()
        s0, s1 = 14, 14
        c = rng.uniform(-0.4, 0.4, (p1 + p3, d))
        ci = np.round(c * 2**s1).astype(np.int16)
        self.types.append(12)
        self.dims.append(d)
        self.fsmn += [p0, p1, p2, p3]
        self.shifts += bytes([s0 & 0xFF, s1 & 0xFF])
        self.coefs += ci.tobytes()
        self.ops.append(("fsmn", (p0, p1, p2, p3), ci.astype(np.float64) * 2.0**-s1))

    def skip_source(self):
        self.types.append(13)
        self.dims.append(self.out_dim())
        self.ops.append(("skip_source",))

    def skip_add(self):
        self.types.append(14)
        self.dims.append(self.out_dim())
        self.ops.append(("skip_add",))

    def subtract(self, rng):
        d = self.out_dim()
        s = 12
        v = np.round(rng.uniform(-1, 1, d) * 2**s).astype(np.int16)
        self.types.append(15)
        self.dims.append(d)
        self.shifts += bytes([s])
        self.sub = v.tobytes()
        self.ops.append(("subtract", v.astype(np.float64) * 2.0**-s))

    def file_bytes(self, name=b"test"):
        fmt = 32 if self.all_float else 16
        out = struct.pack("<i", len(name)) + name + struct.pack("<iii", fmt, 0, 1)
        out += struct.pack("<ii", self.input_dim, len(self.types))
        out += counted(b"" if self.offset is None else self.offset.tobytes(), 4)
        out += struct.pack("<i", self.offset_exp)
        out += counted(b"" if self.scale is None else self.scale.tobytes(), 4)
        out += struct.pack("<i", self.scale_shift)
        out += int_vector(self.types) + int_vector(self.dims) + int_vector(self.fsmn)
        if not self.all_float:
            out += counted(self.shifts, 1)
        out += counted(self.biases, 4)
        out += counted(self.weights, 1)
        out += counted(self.coefs, 2)
        out += counted(self.sub, 2)
        return out

    def delay(self):
        return sum(p[1][2] * p[1][3] for p in self.ops if p[0] == "fsmn")

    def forward(self, x):
        """Whole-sequence float forward: x is T x input_dim, result rows are
        aligned so that row t belongs to input frame t."""
        h = x.astype(np.float64)
        if self.offset is not None:
            h = (h + self.offset * 2.0**-self.offset_exp) * (self.scale * 2.0**-self.scale_shift)
        skip = None
        lag = 0  # frames the signal is behind the input
        for op in self.ops:
            kind = op[0]
            if kind == "affine":
                _, w, b, act = op
                h = h @ w.T + (0 if b is None else b)
                if act == "relu":
                    h = np.maximum(h, 0)
                elif act == "sigmoid":
                    h = 1 / (1 + np.exp(-h))
            elif kind == "fsmn":
                (p0, p1, p2, p3), coef = op[1], op[2]
                t_len = h.shape[0]
                pad = np.zeros((p0 * p1 + p2 * p3, h.shape[1]))
                hp = np.vstack([pad, h, pad])
                off = pad.shape[0]
                y = np.zeros_like(h)
                for t in range(t_len):
                    c = off + t  # output frame t is input frame t (delay added later)
                    acc = hp[c].copy()
                    for k in range(p1):
                        acc += coef[k] * hp[c - (p0 * p1 - 1 - k * p0)]
                    for k in range(1, p3 + 1):
                        acc += coef[p1 + k - 1] * hp[c + k * p2]
                    y[t] = acc
                h = y
                lag += p2 * p3
            elif kind == "skip_source":
                skip = h.copy()
            elif kind == "skip_add":
                h = h + skip
            elif kind == "subtract":
                h = h - op[1]
        return h


def write_case(out_dir, name, net, rng, total, per_call, manifest):
    x = rng.uniform(-2, 2, (total, net.input_dim)).astype(np.float32)
    ref = net.forward(x)
    produced = total - net.delay()
    with open(os.path.join(out_dir, name + ".model"), "wb") as f:
        f.write(net.file_bytes())
    x.tofile(os.path.join(out_dir, name + ".in"))
    ref[:produced].astype(np.float64).tofile(os.path.join(out_dir, name + ".ref"))
    manifest.append("%s %d %d %d %d %d" % (name, net.input_dim, net.out_dim(), total, per_call,
                                           net.delay()))


def networks(out_dir):
    rng = np.random.default_rng(25)
    manifest = []

    n = Net(12)
    n.norm(rng)
    n.fixed_affine(rng, 0, 16)
    n.fixed_affine(rng, 6, 20)
    n.fixed_affine(rng, 3, 10)
    n.fixed_affine(rng, 9, 6)
    write_case(out_dir, "fixed_stack", n, rng, 20, 4, manifest)

    n = Net(10, all_float=True)
    for code, width in ((1, 14), (7, 18), (2, 12), (8, 16), (4, 9), (5, 11), (10, 8), (11, 5)):
        n.float_affine(rng, code, width)
    write_case(out_dir, "float_half_stack", n, rng, 12, 3, manifest)

    n = Net(8)
    n.fixed_affine(rng, 0, 16)
    n.skip_source()
    n.fsmn_layer(rng, 1, 4, 1, 2)
    n.skip_add()
    n.fixed_affine(rng, 6, 12)
    n.fsmn_layer(rng, 2, 3, 2, 1)
    n.float_affine(rng, 10, 6)
    write_case(out_dir, "fsmn_skip_one_frame", n, rng, 30, 1, manifest)

    n = Net(8)
    n.fixed_affine(rng, 0, 16)
    n.skip_source()
    n.fsmn_layer(rng, 1, 4, 1, 2)
    n.skip_add()
    n.fixed_affine(rng, 3, 10)
    write_case(out_dir, "fsmn_skip_blocks", n, rng, 40, 5, manifest)

    n = Net(6)
    n.subtract(rng)
    n.fixed_affine(rng, 9, 4)
    write_case(out_dir, "subtract", n, rng, 8, 2, manifest)

    with open(os.path.join(out_dir, "manifest.txt"), "w") as f:
        f.write("\n".join(manifest) + "\n")


def half_tables(out_dir):
    """Element (m, q) to binary16 for every int16 m at q = 0, 7, 14, and the
    binary16 to binary32 widening of every bit pattern."""
    m = np.arange(-32768, 32768, dtype=np.int64)
    rows = []
    for q in (0, 7, 14):
        value = m.astype(np.float64) * 2.0**-q
        a = np.abs(m)
        nbits = np.where(a > 0, np.floor(np.log2(np.maximum(a, 1))).astype(np.int64), 0)
        drop = np.maximum(nbits - 10, 0)
        rem = a & ((1 << drop) - 1)
        tie = (drop > 0) & (rem == (1 << np.maximum(drop - 1, 0)))
        nearest = value.astype(np.float16)
        # Ties go away from zero: nudge outward before numpy's rounding.
        away = (value * (1 + 2.0**-30)).astype(np.float16)
        expect = np.where(tie, away.view(np.uint16), nearest.view(np.uint16))
        rows.append(np.stack([m, np.full_like(m, q), expect.astype(np.int64),
                              tie.astype(np.int64)], axis=1))
    np.concatenate(rows).astype(np.int32).tofile(os.path.join(out_dir, "element_to_half.bin"))
    bits = np.arange(65536, dtype=np.uint32).astype(np.uint16)
    widened = bits.view(np.float16).astype(np.float32)
    widened.view(np.uint32).tofile(os.path.join(out_dir, "half_to_float.bin"))


if __name__ == "__main__":
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    networks(out)
    half_tables(out)
