#!/usr/bin/python3
"""Independent references for the xnn layer tests.

Usage: xnn_reference.py FAMILY DIR. DIR holds NAME.f32 (column-major
float32), shapes.txt ("NAME rows cols" lines) and params.txt ("key value"
lines); the results go to out_NAME.f32 and out_shapes.txt, and engine.txt
names what computed them. Everything is computed in float64 over the whole
utterance, with the equations of each layer family written out here.
"""
import os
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


FAMILIES = {
    "fsmn_net": fsmn_net,
    "linear": linear,
    "block_softmax": block_softmax,
    "cfsmn": cfsmn,
    "deep_cfsmn": deep_cfsmn,
}


def main():
    family, d = sys.argv[1], sys.argv[2]
    arrays, params = load(d)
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
