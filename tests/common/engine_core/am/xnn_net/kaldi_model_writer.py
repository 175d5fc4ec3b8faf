#!/usr/bin/python3
"""Writes Kaldi nnet1 model triples for the loader tests, independently of
the C++ writers, and the numpy forward pass of the same weights.

Usage: kaldi_model_writer.py DIR SEED. Writes DIR/model.mvn (text
transform), DIR/model.net (Kaldi binary nnet1: AffineTransform, Sigmoid,
AffineTransform, Softmax), DIR/model.pri (text priors 10 30 60),
DIR/input.f32 (features, column-major, dims.txt gives "dim frames") and
DIR/expected.f32 (column-major scaled log-likelihoods: affine output minus
the log of the normalised priors, as a float64 forward pass). The same
weights also go to DIR/model.nnet2, a Kaldi binary nnet2 network (splice,
fixed affine, sigmoid, affine, softmax, then the priors as probabilities),
which has no transform: DIR/expected2.f32 is its forward pass.
"""
import os
import struct
import sys

try:
    import numpy as np
except ImportError:
    print("missing-module numpy")
    sys.exit(0)

IN_DIM, HIDDEN, OUT_DIM, FRAMES = 4, 5, 3, 6
PRIORS = [10.0, 30.0, 60.0]


def token(t):
    return t.encode() + b" "


def int32(v):
    return b"\x04" + struct.pack("<i", v)


def float32(v):
    return b"\x04" + struct.pack("<f", v)


def matrix(m):
    rows, cols = m.shape
    return token("FM") + int32(rows) + int32(cols) + m.astype("<f4").tobytes(order="C")


def vector(v):
    return token("FV") + int32(len(v)) + np.asarray(v, dtype="<f4").tobytes()


def affine(w, b, coefs):
    body = token("<AffineTransform>") + int32(w.shape[0]) + int32(w.shape[1])
    if coefs:
        body += token("<LearnRateCoef>") + float32(1.0) + token("<BiasLearnRateCoef>") + float32(1.0)
    return body + matrix(w) + vector(b)


def nnet2(w1, b1, w2, b2, priors):
    out = b"\x00B" + token("<TransitionModel>") + token("</TransitionModel>") + token("<Nnet>")
    out += token("<NumComponents>") + int32(5) + token("<Components>")
    out += token("<SpliceComponent>") + token("<InputDim>") + int32(IN_DIM)
    out += token("<LeftContext>") + int32(0) + token("<RightContext>") + int32(0)
    out += token("<ConstComponentDim>") + int32(0) + token("</SpliceComponent>")
    out += token("<FixedAffineComponent>") + token("<LinearParams>") + matrix(w1)
    out += token("<BiasParams>") + vector(b1) + token("</FixedAffineComponent>")
    out += token("<SigmoidComponent>") + token("<Dim>") + int32(HIDDEN)
    out += token("</SigmoidComponent>")
    out += token("<AffineComponent>") + token("<LearningRate>") + float32(0.001)
    out += token("<LinearParams>") + matrix(w2) + token("<BiasParams>") + vector(b2)
    out += token("<IsGradient>") + b"F" + token("</AffineComponent>")
    out += token("<SoftmaxComponent>") + token("<Dim>") + int32(OUT_DIM)
    out += token("</SoftmaxComponent>")
    out += token("</Components>") + token("</Nnet>")
    return out + vector(priors)


def numbers(values):
    return "[ " + " ".join(repr(float(v)) for v in values) + " ]"


def main():
    d, seed = sys.argv[1], int(sys.argv[2])
    rng = np.random.default_rng(seed)
    shift = rng.uniform(-1, 1, IN_DIM).astype(np.float32)
    scale = rng.uniform(0.5, 2, IN_DIM).astype(np.float32)
    w1 = rng.uniform(-1, 1, (HIDDEN, IN_DIM)).astype(np.float32)
    b1 = rng.uniform(-1, 1, HIDDEN).astype(np.float32)
    w2 = rng.uniform(-1, 1, (OUT_DIM, HIDDEN)).astype(np.float32)
    b2 = rng.uniform(-1, 1, OUT_DIM).astype(np.float32)
    x = rng.uniform(-2, 2, (IN_DIM, FRAMES)).astype(np.float32)

    with open(os.path.join(d, "model.mvn"), "w") as f:
        f.write("<Nnet>\n<Splice> %d %d\n%s\n" % (IN_DIM, IN_DIM, numbers([0])))
        f.write("<AddShift> %d %d\n<LearnRateCoef> 0 %s\n" % (IN_DIM, IN_DIM, numbers(shift)))
        f.write("<Rescale> %d %d\n<LearnRateCoef> 0 %s\n" % (IN_DIM, IN_DIM, numbers(scale)))
        f.write("</Nnet>\n")
    net = b"\x00B" + token("<Nnet>")
    net += affine(w1, b1, True)
    net += token("<Sigmoid>") + int32(HIDDEN) + int32(HIDDEN)
    net += affine(w2, b2, False)
    net += token("<Softmax>") + int32(OUT_DIM) + int32(OUT_DIM)
    net += token("</Nnet>")
    with open(os.path.join(d, "model.net"), "wb") as f:
        f.write(net)
    with open(os.path.join(d, "model.pri"), "w") as f:
        f.write(numbers(PRIORS) + "\n")
    with open(os.path.join(d, "input.f32"), "wb") as f:
        f.write(x.astype("<f4").tobytes(order="F"))
    with open(os.path.join(d, "dims.txt"), "w") as f:
        f.write("%d %d %d\n" % (IN_DIM, FRAMES, OUT_DIM))

    f64 = np.float64
    h = (x.astype(f64) + shift.astype(f64)[:, None]) * scale.astype(f64)[:, None]
    h = w1.astype(f64) @ h + b1.astype(f64)[:, None]
    h = 1.0 / (1.0 + np.exp(-h))
    y = w2.astype(f64) @ h + b2.astype(f64)[:, None]
    p = np.asarray(PRIORS, dtype=f64)
    y = y - np.log(p / p.sum())[:, None]
    with open(os.path.join(d, "expected.f32"), "wb") as f:
        f.write(y.astype("<f4").tobytes(order="F"))

    probs = (p / p.sum()).astype(np.float32)
    with open(os.path.join(d, "model.nnet2"), "wb") as f:
        f.write(nnet2(w1, b1, w2, b2, probs))
    h = w1.astype(f64) @ x.astype(f64) + b1.astype(f64)[:, None]
    h = 1.0 / (1.0 + np.exp(-h))
    y = w2.astype(f64) @ h + b2.astype(f64)[:, None] - np.log(probs.astype(f64))[:, None]
    with open(os.path.join(d, "expected2.f32"), "wb") as f:
        f.write(y.astype("<f4").tobytes(order="F"))
    print("ok")


if __name__ == "__main__":
    main()
