#!/usr/bin/python3
"""Independent reference for the float layer tests (torch + numpy).

Writes float layer model text files (one int32 bit pattern of a float per
line) and the expected outputs: Dense and GRU from torch, FSMN, DFSMN and
max pooling from numpy. The tests run it into a fresh temporary directory:
    /usr/bin/python3 flayer_fixture_gen.py <out_dir>
Seeded; nothing it writes is checked in.
"""
import os
import sys

import numpy as np
import torch


def pad(n):
    return 4 * ((n + 3) // 4)


def padded_rows(m):
    m = np.asarray(m, dtype=np.float32)
    if m.ndim == 1:
        m = m[None, :]
    out = np.zeros((m.shape[0], pad(m.shape[1])), dtype=np.float32)
    out[:, : m.shape[1]] = m
    return out.ravel()


class Model:
    def __init__(self, channels, outputs, dim_in, dim_out):
        self.header = [channels, outputs, dim_in, dim_out]
        self.records = []
        self.params = []

    def layer(self, record, params):
        self.records.append(list(record) + [0] * (10 - len(record)))
        self.params.extend(params)

    def values(self):
        head = self.header + [len(self.records)] + [0] * 5
        vals = [float(v) for v in head]
        for r in self.records:
            vals += [float(v) for v in r]
        vals = np.array(vals, dtype=np.float32)
        return np.concatenate([vals] + [np.asarray(p, dtype=np.float32) for p in self.params])

    def write(self, path):
        bits = self.values().view(np.int32)
        with open(path, "w") as f:
            f.write("# float layer model\n\n")
            for b in bits:
                f.write("%d\r\n" % b)


ACT = {0: lambda x: x, 1: torch.relu, 2: torch.tanh, 3: torch.sigmoid,
       4: lambda x: torch.softmax(x, -1), 5: lambda x: torch.log_softmax(x, -1)}


def dense(model, rng, chs, din, dout, bias, act):
    lin = torch.nn.Linear(din, dout, bias=bool(bias))
    with torch.no_grad():
        lin.weight.copy_(torch.tensor(rng.uniform(-1, 1, (dout, din)) / np.sqrt(din)))
        if bias:
            lin.bias.copy_(torch.tensor(rng.uniform(-0.5, 0.5, dout)))
    params = [padded_rows(lin.weight.detach().numpy())]
    if bias:
        params.append(padded_rows(lin.bias.detach().numpy()))
    model.layer([1, chs, din, dout, bias, act], params)
    return lambda x: ACT[act](lin(x))


def gru(model, rng, chs, din, dout, act):
    g = torch.nn.GRU(din, dout, batch_first=False)
    with torch.no_grad():
        for p in g.parameters():
            p.copy_(torch.tensor(rng.uniform(-0.6, 0.6, tuple(p.shape))))
    # torch stacks gates as (r, z, n); the file wants z, r, n.
    wi = g.weight_ih_l0.detach().numpy().reshape(3, dout, din)
    wh = g.weight_hh_l0.detach().numpy().reshape(3, dout, dout)
    bi = g.bias_ih_l0.detach().numpy().reshape(3, dout)
    bh = g.bias_hh_l0.detach().numpy().reshape(3, dout)
    order = (1, 0, 2)
    params = [padded_rows(wi[i]) for i in order] + [padded_rows(wh[i]) for i in order]
    params += [padded_rows(bi[i]) for i in order] + [padded_rows(bh[i]) for i in order]
    model.layer([2, chs, din, dout, act], params)
    state = {"h": None}

    def run(x):  # x: chs x din, one frame
        y, state["h"] = g(x[None], state["h"])
        return y[0]
    return run


def fsmn_np(rng, dims, lorder, rorder):
    lc = rng.uniform(-0.5, 0.5, (lorder, dims)).astype(np.float32)
    rc = rng.uniform(-0.5, 0.5, (rorder, dims)).astype(np.float32)
    hist = []

    def run(x):  # chs x dims frame -> output for the frame rorder back
        hist.append(np.asarray(x, dtype=np.float64))
        t = len(hist) - 1 - rorder

        def at(i):
            return hist[i] if 0 <= i < len(hist) else np.zeros_like(hist[-1])
        y = at(t).copy()
        for k in range(lorder):
            y += lc[k] * at(t - (lorder - 1 - k))
        for k in range(rorder):
            y += rc[k] * at(t + 1 + k)
        return y
    params = [padded_rows(lc)] + ([padded_rows(rc)] if rorder else [])
    return run, params


def net_dense_gru(out_dir, rng):
    chs, din = 2, 7
    m = Model(chs, 1, din, 5)
    f1 = dense(m, rng, 0, din, 9, 1, 1)
    f2 = gru(m, rng, 0, 9, 6, 2)
    f3 = dense(m, rng, 0, 6, 5, 0, 4)
    m.write(os.path.join(out_dir, "dense_gru.txt"))
    frames = rng.uniform(-2, 2, (12, chs, din)).astype(np.float32)
    outs = []
    with torch.no_grad():
        for x in frames:
            outs.append(f3(f2(f1(torch.tensor(x, dtype=torch.float32)))).numpy())
    frames.tofile(os.path.join(out_dir, "dense_gru.in"))
    np.array(outs, dtype=np.float64).tofile(os.path.join(out_dir, "dense_gru.ref"))


def net_activations(out_dir, rng):
    """One Dense layer per activation type, 3 channels, for each its own file."""
    for act in range(6):
        m = Model(3, 1, 6, 4)
        f = dense(m, rng, 0, 6, 4, 1, act)
        name = "dense_act%d" % act
        m.write(os.path.join(out_dir, name + ".txt"))
        frames = rng.uniform(-3, 3, (4, 3, 6)).astype(np.float32)
        with torch.no_grad():
            outs = [f(torch.tensor(x)).numpy() for x in frames]
        frames.tofile(os.path.join(out_dir, name + ".in"))
        np.array(outs, dtype=np.float64).tofile(os.path.join(out_dir, name + ".ref"))


def net_fsmn_stack(out_dir, rng):
    """FSMN (rorder 1) -> DFSMN (2 stacks, 6 -> 4 wide, rorder 1) -> max pooling."""
    chs, dims = 2, 6
    m = Model(chs, 1, dims, 4)
    f1, p1 = fsmn_np(rng, dims, 3, 1)
    m.layer([4, 0, dims, 3, 1, 1, 1], p1)
    dimexp, dout, lorder, rorder, stacks = 8, 4, 2, 1, 2
    params = []
    stack_fns = []
    for s in range(stacks):
        sin = dims if s == 0 else dout
        we = rng.uniform(-1, 1, (dimexp, sin)).astype(np.float32) / np.sqrt(sin)
        be = rng.uniform(-0.3, 0.3, dimexp).astype(np.float32)
        wp = rng.uniform(-1, 1, (dout, dimexp)).astype(np.float32) / np.sqrt(dimexp)
        fs, pf = fsmn_np(rng, dout, lorder, rorder)
        params += [padded_rows(we), padded_rows(be), padded_rows(wp)] + pf
        stack_fns.append((sin, we, be, wp, fs, []))
    m.layer([8, 0, dims, dimexp, dout, lorder, rorder, stacks], params)
    m.layer([9, 0, dout], [])
    m.write(os.path.join(out_dir, "fsmn_stack.txt"))

    def dfsmn(x):
        h = x
        for sin, we, be, wp, fs, ring in stack_fns:
            e = np.maximum(h @ we.T.astype(np.float64) + be, 0)
            p = e @ wp.T.astype(np.float64)
            y = fs(p)
            if sin == dout:
                ring.append(h.copy())
                y = y + (ring[-1 - rorder] if len(ring) > rorder else 0)
            h = y
        return h

    frames = rng.uniform(-1, 1, (15, chs, dims)).astype(np.float32)
    outs = []
    for x in frames:
        y = dfsmn(f1(x))
        out = np.zeros((chs, dout))
        out[0] = y.max(axis=0)
        outs.append(out[:1])
    frames.tofile(os.path.join(out_dir, "fsmn_stack.in"))
    np.array(outs, dtype=np.float64).tofile(os.path.join(out_dir, "fsmn_stack.ref"))


def np_dense(rng, din, dout, bias, relu):
    w = (rng.uniform(-1, 1, (dout, din)) / np.sqrt(din)).astype(np.float32)
    b = rng.uniform(-0.3, 0.3, dout).astype(np.float32) if bias else None
    params = [padded_rows(w)] + ([padded_rows(b)] if bias else [])

    def run(x):
        y = np.asarray(x, dtype=np.float64) @ w.T.astype(np.float64)
        if bias:
            y = y + b
        return np.maximum(y, 0) if relu else y
    return run, params


def net_attention(out_dir, rng):
    chs, dim, datt, wsize = 2, 3, 4, 2
    m = Model(chs, 1, dim, dim)
    w1 = rng.uniform(-1, 1, (datt, dim)).astype(np.float32)
    b1 = rng.uniform(-0.3, 0.3, datt).astype(np.float32)
    w2 = rng.uniform(-1, 1, datt).astype(np.float32)
    m.layer([3, 0, 1, dim, datt, wsize], [padded_rows(w1), padded_rows(b1), padded_rows(w2)])
    m.write(os.path.join(out_dir, "attention.txt"))
    window = wsize * chs
    ring = [np.zeros(dim)] * window
    weights = [1.0] * window
    frames = rng.uniform(-1, 1, (6, chs, dim)).astype(np.float32)
    outs = []
    for x in frames:
        for row in x:
            ring = ring[1:] + [row.astype(np.float64)]
            s = float(w2 @ np.tanh(w1.astype(np.float64) @ row + b1))
            weights = weights[1:] + [np.exp(s)]
        y = sum(w * f for w, f in zip(weights, ring)) / sum(weights)
        outs.append(y[None])
    frames.tofile(os.path.join(out_dir, "attention.in"))
    np.array(outs, dtype=np.float64).tofile(os.path.join(out_dir, "attention.ref"))


def net_seqfsmn(out_dir, rng, fusion, name):
    chs, dlin, dproj, lorder, rorder, stacks = 3, 5, 3, 2, 1, 2
    m = Model(chs, 1, dlin, dlin)
    params, fns = [], []
    for _ in range(stacks):
        proj, pp = np_dense(rng, dlin, dproj, False, False)
        fs, pf = fsmn_np(rng, dproj, lorder, rorder)
        exp, pe = np_dense(rng, dproj, dlin, True, True)
        params += pp + pf + pe
        fns.append((proj, fs, exp))
    m.layer([5, 0, dlin, dproj, lorder, rorder, stacks, fusion], params)
    m.write(os.path.join(out_dir, name + ".txt"))
    valid = 0 <= fusion < stacks
    frames = rng.uniform(-1, 1, (10, chs, dlin)).astype(np.float32)
    outs = []
    for x in frames:
        h = x.astype(np.float64)
        for i, (proj, fs, exp) in enumerate(fns):
            h = exp(fs(proj(h)))
            if valid and i == fusion:
                h = h.max(axis=0, keepdims=True)
        outs.append(h)
    frames.tofile(os.path.join(out_dir, name + ".in"))
    np.array(outs, dtype=np.float64).tofile(os.path.join(out_dir, name + ".ref"))


def net_fsmnsele(out_dir, rng):
    chs, din, dout, dproj, lorder, rorder = 2, 4, 5, 3, 2, 1
    m = Model(chs, 1, din, dout)
    d1, p1 = np_dense(rng, din, dout, True, True)
    d2, p2 = np_dense(rng, dout, dproj, False, False)
    fs, pf = fsmn_np(rng, dproj, lorder, rorder)
    d3, p3 = np_dense(rng, dproj, dout, True, True)
    m.layer([6, 0, 1, din, dout, dproj, lorder, rorder], p1 + p2 + pf + p3)
    m.write(os.path.join(out_dir, "fsmnsele.txt"))
    frames = rng.uniform(-1, 1, (8, chs, din)).astype(np.float32)
    outs = [d3(fs(d2(d1(x)))).max(axis=0, keepdims=True) for x in frames]
    frames.tofile(os.path.join(out_dir, "fsmnsele.in"))
    np.array(outs, dtype=np.float64).tofile(os.path.join(out_dir, "fsmnsele.ref"))


if __name__ == "__main__":
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    rng = np.random.default_rng(113)
    torch.manual_seed(0)
    net_dense_gru(out, rng)
    net_activations(out, rng)
    net_fsmn_stack(out, rng)
    net_attention(out, rng)
    net_seqfsmn(out, rng, 0, "seqfsmn_fused")
    net_seqfsmn(out, rng, -1, "seqfsmn_plain")
    net_fsmnsele(out, rng)
