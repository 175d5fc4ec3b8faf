#!/usr/bin/python3
"""Independent references for the xnn layer tests.

Usage: xnn_reference.py FAMILY DIR. DIR holds NAME.f32 (column-major
float32), shapes.txt ("NAME rows cols" lines) and params.txt ("key value"
lines); the results go to out_NAME.f32 and out_shapes.txt, and engine.txt
names what computed them. Everything is computed in float64 over the whole
utterance, with the equations of each layer family written out here. The
file_forms family also writes layer file records into DIR (NAME.layer).
"""
import os
import struct
import sys

try:
    import numpy as np
except ImportError:
    print("missing-module numpy")
    sys.exit(0)

EXP_BOUND = 88.72201


def load(d):
    arrays, params = {}, {}
    with open(os.path.join(d, "shapes.txt")) as f:
        for line in f:
            name, rows, cols = line.split()
            rows, cols = int(rows), int(cols)
            data = np.fromfile(os.path.join(d, name + ".f32"), dtype="<f4")
            arrays[name] = data.reshape(cols, rows).T.astype(np.float64)
    with open(os.path.join(d, "params.txt")) as f:
        for line in f:
            key, value = line.split()
            params[key] = float(value)
    return arrays, params


def save(d, outputs, engine):
    with open(os.path.join(d, "out_shapes.txt"), "w") as f:
        for name, m in outputs.items():
            m = np.atleast_2d(np.asarray(m, dtype=np.float64))
            f.write("%s %d %d\n" % (name, m.shape[0], m.shape[1]))
            m.T.astype("<f4").tofile(os.path.join(d, "out_" + name + ".f32"))
    with open(os.path.join(d, "engine.txt"), "w") as f:
        f.write(engine)


def sigmoid(x):
    return 1.0 / (np.exp(np.minimum(-x, EXP_BOUND)) + 1.0)


def tanh(x):
    return np.tanh(x)


def log_softmax_cols(y):
    m = y.max(axis=0, keepdims=True)
    return y - (m + np.log(np.exp(y - m).sum(axis=0, keepdims=True)))


def affine(a):
    """y = W'x + b; torch's Linear computes the same when it is there."""
    w, b, x = a["w"], a["b"][:, 0], a["x"]
    try:
        import torch  # slow to import: only where its equations are used
    except ImportError:
        torch = None
    if torch is not None:
        lin = torch.nn.functional.linear(torch.from_numpy(x.T), torch.from_numpy(w.T),
                                         torch.from_numpy(b))
        return lin.numpy().T, "torch"
    return w.T @ x + b[:, None], "numpy"


def linear(a, p):
    y, engine = affine(a)
    act = int(p["activation"])
    if act == 1:
        y = np.maximum(y, 0.0)
    elif act == 2:
        y = sigmoid(y)
    elif act == 3:
        y = np.exp(log_softmax_cols(y))
    elif act == 4:
        if p.get("use_real_prob", 0):
            y = log_softmax_cols(y)
        if "prior" in a:
            y = y - a["prior"]
    return {"y": y}, engine


def block_softmax(a, p):
    y, engine = affine(a)
    dims = a["dims"][:, 0].astype(int)
    start = 0
    for d in dims:
        y[start:start + d] = np.exp(log_softmax_cols(y[start:start + d]))
        start += d
    return {"y": y}, engine


def memory(p, left, right, ls, rs):
    """x_t + sum_j L_j * p_{t - j ls} + sum_k R_k * p_{t + k rs}, zero outside."""
    dim, t_len = p.shape
    y = np.zeros((dim, t_len))
    for t in range(t_len):
        for j in range(left.shape[1]):
            s = t - j * ls
            if s >= 0:
                y[:, t] += left[:, j] * p[:, s]
        for k in range(1, right.shape[1] + 1):
            s = t + k * rs
            if s < t_len:
                y[:, t] += right[:, k - 1] * p[:, s]
    return y


def cfsmn(a, p):
    x = a["x"]
    y = x + memory(x, a["left"], a.get("right", np.zeros((x.shape[0], 0))), int(p["l_stride"]),
                   int(p["r_stride"]))
    return {"y": y}, "numpy"


def deep_cfsmn(a, p):
    x = a["x"]
    hidden = np.maximum(a["proj"].T @ x + a["bias"], 0.0)
    pj = a["lin"].T @ hidden
    y = pj + memory(pj, a["left"], a.get("right", np.zeros((x.shape[0], 0))),
                    int(p["l_stride"]), int(p["r_stride"])) + x
    return {"y": y}, "numpy"


def fsmn_net(a, p):
    """Linear, CFSMN, deep CFSMN, rectifier, affine minus log priors."""
    x = a["l0w"].T @ a["x"] + a["l0b"]
    x = cfsmn({"x": x, "left": a["c1left"], "right": a["c1right"]},
              {"l_stride": p["c1ls"], "r_stride": p["c1rs"]})[0]["y"]
    x = deep_cfsmn({"x": x, "left": a["d2left"], "right": a["d2right"], "lin": a["d2lin"],
                    "proj": a["d2proj"], "bias": a["d2bias"]},
                   {"l_stride": p["d2ls"], "r_stride": p["d2rs"]})[0]["y"]
    x = np.maximum(a["r3w"].T @ x + a["r3b"], 0.0)
    return {"y": a["s4w"].T @ x + a["s4b"] - a["prior"]}, "numpy"


def vector(a, p):
    x = a["x"]
    kind = int(p["kind"])
    if kind == 0:
        return {"y": a["v"] * x}, "numpy"
    if kind == 1:
        return {"y": a["v"] + x}, "numpy"
    if kind == 2:
        g = int(p["group"])
        out = x.shape[0] // g
        return {"y": np.sqrt((x[:out * g] ** 2).reshape(out, g, -1).sum(axis=1))}, "numpy"
    rms = np.sqrt(np.maximum((x ** 2).mean(axis=0), 2.0 ** -66))
    return {"y": x / rms}, "numpy"


def hard_sigmoid(x):
    return np.minimum(1.0, np.maximum(0.0, 0.2 * x + 0.5))


def lstm(a, p):
    """Hard-sigmoid gates, no peepholes, zero start state."""
    wi, wr, b, x = a["wi"], a["wr"], a["b"][:, 0], a["x"]
    n = wi.shape[1] // 4
    h, c = np.zeros(n), np.zeros(n)
    ys = []
    for t in range(x.shape[1]):
        g = wi.T @ x[:, t] + b + wr.T @ h
        cand, i, f, o = (np.tanh(g[:n]), hard_sigmoid(g[n:2 * n]), hard_sigmoid(g[2 * n:3 * n]),
                         hard_sigmoid(g[3 * n:]))
        c = np.clip(f * c + i * cand, -50, 50)
        h = o * np.tanh(c)
        ys.append(h)
    return {"y": np.array(ys).T}, "numpy"


def peephole_direction(wi, wr, b, peep, x, order, proj=None):
    """One LSTM direction with peepholes over the frames in order; the
    recurrent input of a frame is the output of the one before it."""
    d = wi.shape[1] // 4
    out_dim = d if proj is None else proj.shape[1]
    r, c = np.zeros(out_dim), np.zeros(d)
    ys = {}
    for step, t in enumerate(order):
        g = wi.T @ x[:, t] + b
        first = step == 0
        if not first:
            g = g + wr.T @ r
        cg = np.tanh(g[:d])
        i = sigmoid(g[d:2 * d] + (0 if first and order[0] != 0 else peep[:, 0] * c))
        f = sigmoid(g[2 * d:3 * d] + (0 if first and order[0] != 0 else peep[:, 1] * c))
        c = np.clip(i * cg + (0 if first else f * c), -50, 50)
        o = sigmoid(g[3 * d:] + peep[:, 2] * c)
        m = o * np.tanh(c)
        r = m if proj is None else proj.T @ m
        ys[t] = r
    return np.array([ys[t] for t in range(x.shape[1])]).T


def blstm(a, p):
    x = a["x"]
    t_len = x.shape[1]
    proj = "fproj" in a
    fw = peephole_direction(a["fwi"], a["fwr"], a["fb"][:, 0], a["fp"], x, list(range(t_len)),
                            a.get("fproj"))
    out = [fw]
    if "bwi" in a:
        out.append(peephole_direction(a["bwi"], a["bwr"], a["bb"][:, 0], a["bp"], x,
                                      list(range(t_len - 1, -1, -1)), a.get("bproj")))
    del proj
    return {"y": np.vstack(out)}, "numpy"


def blstm_stream(a, p):
    """Linear, BLSTM, affine minus log priors, fed as feature blocks of
    n + lookahead frames that start n frames apart, the first n frames of
    each scored: the forward direction runs over the whole utterance, the
    backward one afresh over each block."""
    x = a["l0w"].T @ a["x"] + a["l0b"]
    t_len, n, ahead = x.shape[1], int(p["n"]), int(p["lookahead"])
    fw = peephole_direction(a["fwi"], a["fwr"], a["fb"][:, 0], a["fp"], x, list(range(t_len)))
    rows = fw.shape[0] * (2 if "bwi" in a else 1)
    h = np.zeros((rows, t_len))
    h[:fw.shape[0]] = fw
    if "bwi" in a:
        for first in range(0, t_len, n):
            win = x[:, first:min(first + n + ahead, t_len)]
            bw = peephole_direction(a["bwi"], a["bwr"], a["bb"][:, 0], a["bp"], win,
                                    list(range(win.shape[1] - 1, -1, -1)))
            last = min(first + n, t_len)
            h[fw.shape[0]:, first:last] = bw[:, :last - first]
    return {"y": a["s4w"].T @ h + a["s4b"] - a["prior"]}, "numpy"


def conv(a, p):
    x, w, b = a["x"], a["w"], a["b"][:, 0]
    dim, step, stride = int(p["patch_dim"]), int(p["patch_step"]), int(p["patch_stride"])
    splice = x.shape[0] // stride
    patches = (stride - dim) // step + 1 if step else 1
    rows = []
    for q in range(patches):
        patch = np.vstack([x[q * step + s * stride:q * step + s * stride + dim]
                           for s in range(splice)])
        rows.append(w.T @ patch + b[:, None])
    return {"y": np.vstack(rows)}, "numpy"


def multi_conv(a, p):
    """Max over time of each kernel's full correlation, plus bias, tanh:
    torch's conv1d with width - 1 zeros of padding on both sides."""
    x = a["x"]
    outs, engine = [], "numpy"
    for g in range(int(p["groups"])):
        kernels = a["g%d" % g]  # stacked kernels: rows const_size, cols n * width
        width = int(p["w%d" % g])
        n = kernels.shape[1] // width
        weight = np.stack([kernels[:, k * width:(k + 1) * width] for k in range(n)])
        try:
            import torch
            v = torch.nn.functional.conv1d(torch.from_numpy(x[None]), torch.from_numpy(weight),
                                           padding=width - 1)[0].numpy()
            engine = "torch"
        except ImportError:
            xp = np.pad(x, ((0, 0), (width - 1, width - 1)))
            v = np.array([[np.sum(weight[k] * xp[:, i:i + width])
                           for i in range(xp.shape[1] - width + 1)] for k in range(n)])
        outs.append(v.max(axis=1) + a["b%d" % g][:, 0])
    return {"y": np.tanh(np.concatenate(outs))[:, None]}, engine


def max_pool(a, p):
    x = a["x"]
    size, step, stride = int(p["size"]), int(p["step"]), int(p["stride"])
    pools = (x.shape[0] // stride - size) // step + 1
    y = np.zeros((int(p["out"]), x.shape[1]))
    for j in range(pools):
        for k in range(stride):
            y[j * stride + k] = np.max([x[(j * step + m) * stride + k] for m in range(size)],
                                       axis=0)
    return {"y": y}, "numpy"


def q16(m, shift):
    """int16 codes of m as the activation quantiser makes them, in float32:
    max-abs = max|m| x 2^shift, scale = max-abs / 32767.5, codes rounded
    half away from zero and saturated."""
    m32 = np.asarray(m, dtype=np.float32)
    max_abs = np.float32(np.abs(m32).max() if m32.size else 0.0) * np.float32(2.0 ** shift)
    scale = np.float32(max_abs / np.float32(32767.5))
    if scale == 0:
        return max_abs, scale, np.zeros(m32.shape, dtype="<i2")
    t = m32.astype(np.float64) / float(scale)
    codes = np.clip(np.sign(t) * np.floor(np.abs(t) + 0.5), -32768, 32767)
    return max_abs, scale, codes.astype("<i2")


def i32(*values):
    return struct.pack("<%di" % len(values), *[int(v) for v in values])


def f32(*values):
    return struct.pack("<%df" % len(values), *values)


def block(m, dtype):
    """int32 rows, int32 columns, then the values column after column."""
    m = np.asarray(m)
    return i32(m.shape[0], m.shape[1]) + m.T.astype(dtype).tobytes()


def put(d, name, data):
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


def file_forms(a, p, d):
    """Writes the layers' file records from float parameters, quantised
    here, and the outputs of the layers they hold for the input x (float64,
    dequantised weights). The record layouts are written out field by field
    so that the readers and writers are checked against this writer."""
    x = a["x"]
    out = {}
    # CFSMN, kind 4: int16 filters with shift 3; the right filter is there
    # because r_order is not 0.
    lq, rq = q16(a["cl"], 3), q16(a["cr"], 3)
    lo, ro, ls, rs = a["cl"].shape[1], a["cr"].shape[1], int(p["cls"]), int(p["crs"])
    rec = b"Layer" + i32(4, 1) + f32(lq[0], lq[1], rq[0], rq[1])
    rec += i32(lo, ro, ls, rs, x.shape[0]) + block(lq[2], "<i2") + block(rq[2], "<i2")
    put(d, "cfsmn16.layer", rec)
    out["y_cfsmn"] = cfsmn({"x": x, "left": lq[2] * float(lq[1]), "right": rq[2] * float(rq[1])},
                           {"l_stride": ls, "r_stride": rs})[0]["y"]
    # Deep CFSMN, kind 5, with r_order 0: no right filter in the record.
    q = [q16(a[k], 3) for k in ("dl", "dlin", "dproj")]
    hid, proj = a["dlin"].shape[0], a["dlin"].shape[1]
    dls = int(p["dls"])
    rec = b"Layer" + i32(5, 0) + f32(q[0][0], q[0][1], 0.0, 1.0, q[1][0], q[1][1])
    rec += f32(q[2][0], q[2][1]) + i32(hid, a["dl"].shape[1], 0, dls, 0, proj)
    rec += block(q[0][2], "<i2") + block(q[1][2], "<i2") + block(q[2][2], "<i2")
    rec += block(a["dbias"], "<f4")
    put(d, "deep16.layer", rec)
    deq = {"x": x, "left": q[0][2] * float(q[0][1]), "lin": q[1][2] * float(q[1][1]),
           "proj": q[2][2] * float(q[2][1]), "bias": a["dbias"]}
    out["y_deep"] = deep_cfsmn(deq, {"l_stride": dls, "r_stride": 0})[0]["y"]
    # The exported float form of the same deep layer: four counts, all five
    # matrices (the right one empty), the end tag.
    rec = i32(a["dl"].shape[1], 0, dls, 0) + block(a["dl"], "<f4") + block(np.zeros((0, 0)), "<f4")
    rec += block(a["dlin"], "<f4") + block(a["dproj"], "<f4") + block(a["dbias"], "<f4")
    put(d, "deep_export.layer", rec + b"TFLayerEnd")
    out["y_deep_export"] = deep_cfsmn({"x": x, "left": a["dl"], "lin": a["dlin"],
                                       "proj": a["dproj"], "bias": a["dbias"]},
                                      {"l_stride": dls, "r_stride": 0})[0]["y"]
    # BLSTM, kind 6, bidirectional: weights with shift 0.
    rec = b"Layer" + i32(6, 0, a["fwr"].shape[0])
    deq = {"x": x}
    for tag, names in (("f", ("fwi", "fwr", "fb", "fp")), ("b", ("bwi", "bwr", "bb", "bp"))):
        wi, wr = q16(a[names[0]], 0), q16(a[names[1]], 0)
        if tag == "b":
            rec += i32(1)
        rec += f32(wi[0], wi[1], wr[0], wr[1]) + block(wi[2], "<i2") + block(wr[2], "<i2")
        rec += block(a[names[2]], "<f4") + block(a[names[3]], "<f4")
        deq[names[0]] = wi[2] * float(wi[1])
        deq[names[1]] = wr[2] * float(wr[1])
        deq[names[2]], deq[names[3]] = a[names[2]], a[names[3]]
    put(d, "blstm16.layer", rec)
    out["y_blstm"] = blstm(deq, {})[0]["y"]
    # Block softmax, kind 7: the affine record, then sizes and offsets.
    wq = q16(a["sw"], 0)
    dims = a["sdims"][:, 0].astype(int)
    offsets = np.concatenate([[0], np.cumsum(dims)])
    rec = b"Layer" + i32(7, 1) + f32(wq[0], wq[1]) + block(wq[2], "<i2") + block(a["sb"], "<f4")
    rec += i32(len(dims), *dims) + i32(len(offsets), *offsets)
    put(d, "bsm16.layer", rec)
    out["y_bsm"] = block_softmax({"w": wq[2] * float(wq[1]), "b": a["sb"], "x": a["sx"],
                                  "dims": a["sdims"]}, {})[0]["y"]
    return out, "numpy"


# Families that also write files into the directory.
WRITERS = {
    "file_forms": file_forms,
}

FAMILIES = {
    "vector": vector,
    "lstm": lstm,
    "blstm": blstm,
    "blstm_stream": blstm_stream,
    "conv": conv,
    "multi_conv": multi_conv,
    "max_pool": max_pool,
    "fsmn_net": fsmn_net,
    "linear": linear,
    "block_softmax": block_softmax,
    "cfsmn": cfsmn,
    "deep_cfsmn": deep_cfsmn,
}


def main():
    family, d = sys.argv[1], sys.argv[2]
    arrays, params = load(d)
    if family in WRITERS:
        outputs, engine = WRITERS[family](arrays, params, d)
        save(d, outputs, engine)
        return
    if "cases" not in params:
        outputs, engine = FAMILIES[family](arrays, params)
        save(d, outputs, engine)
        return
    # Several cases in one interpreter: names carry the prefix "c<i>_".
    outputs, engine = {}, "numpy"
    for i in range(int(params["cases"])):
        prefix = "c%d_" % i
        a = {k[len(prefix):]: v for k, v in arrays.items() if k.startswith(prefix)}
        p = {k[len(prefix):]: v for k, v in params.items() if k.startswith(prefix)}
        out, engine = FAMILIES[family](a, p)
        outputs.update({prefix + k: v for k, v in out.items()})
    save(d, outputs, engine)


if __name__ == "__main__":
    main()
