#!/usr/bin/python3
"""Independent reference for the double-talk detector tests (scipy + numpy).

Writes the Butterworth high-pass designs of scipy.signal for the ten cut-off
sets with a filtered test signal, and mel band energies computed with numpy
from random packed spectra. The tests run it into a fresh temporary
directory:  /usr/bin/python3 dtd_fixture_gen.py <out_dir>
Seeded; nothing it writes is checked in.
"""
import os
import sys

import numpy as np
from scipy import signal


def highpass(out_dir, rng):
    rows = []
    for k in range(1, 11):
        b, a = signal.butter(3, 25.0 * (k + 1), "highpass", fs=16000)
        rows.append(np.concatenate([b, a]))
    np.array(rows, dtype=np.float64).tofile(os.path.join(out_dir, "hpf_sets.bin"))
    b, a = signal.butter(3, 125.0, "highpass", fs=16000)
    x = rng.uniform(-1, 1, (2, 4 * 320)).astype(np.float32)
    y = signal.lfilter(b, a, x.astype(np.float64), axis=1)
    x.tofile(os.path.join(out_dir, "hpf_in.bin"))
    y.tofile(os.path.join(out_dir, "hpf_out.bin"))


def melbank(out_dir, rng):
    rate, dim, bands = 16000.0, 320, 40
    fl, fh = 0.0125 * rate / 2, 0.975 * rate / 2
    mel = lambda f: 2595 * np.log10(1 + f / 700)
    ml, mh = mel(fl), mel(fh)
    m = ml + np.arange(bands + 2) * (mh - ml) / (bands + 1)
    f = 700 * (10 ** (m / 2595) - 1)
    edges = np.floor(f * 2 * dim / rate + 0.5).astype(np.int64)
    frames = 4
    spec = rng.normal(0, 30, (frames, 2, dim * 2)).astype(np.float32)
    spec[1, 1, :] = 0  # a silent channel frame: every band at the floor
    out = {0: [], 1: [], 2: []}
    state = {1: (np.zeros((2, bands)), np.zeros((2, bands))), 2: np.zeros((2, bands))}
    for t in range(frames):
        p = spec[t, :, 0::2].astype(np.float64) ** 2 + spec[t, :, 1::2].astype(np.float64) ** 2
        e = np.zeros((2, bands))
        for j in range(1, bands + 1):
            lo, mid, hi = edges[j - 1], edges[j], edges[j + 1]
            for k in range(lo, mid):
                e[:, j - 1] += p[:, k] * (k - lo) / (mid - lo)
            for k in range(mid, hi):
                e[:, j - 1] += p[:, k] * (hi - k) / (hi - mid)
        with np.errstate(divide="ignore"):
            db = np.maximum(10 * np.log10(e), -75)
        out[0].append(db)
        s, v = state[1]
        d = db - s
        out[1].append(d / np.maximum(v, 1))
        state[1] = (0.99 * s + 0.01 * db, 0.99 * v + 0.01 * np.abs(d))
        s2 = 0.975 * state[2] + 0.025 * e
        state[2] = s2
        out[2].append(np.sqrt(e * (s2 + 1e-6) ** -0.98 + 2) - np.sqrt(2))
    spec.tofile(os.path.join(out_dir, "mel_spectra.bin"))
    for mode in range(3):
        np.array(out[mode]).tofile(os.path.join(out_dir, "mel_mode%d.bin" % mode))


if __name__ == "__main__":
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    rng = np.random.default_rng(114)
    highpass(out, rng)
    melbank(out, rng)
