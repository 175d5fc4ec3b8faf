#!/usr/bin/python3
"""Independent reference for the mask stage's filter bank (numpy).

Log-mel features of random 16-bit frames computed with numpy's own FFT,
for the default 16000 Hz configuration without dither. The tests run it
into a fresh temporary directory:  /usr/bin/python3 mask_fixture_gen.py <out_dir>
"""
import os
import sys

import numpy as np


def main(out_dir):
    rng = np.random.default_rng(108)
    rate, frame_len, shift, nfft, bins, low = 16000, 640, 320, 1024, 80, 20
    samples = rng.integers(-8000, 8000, 3 * shift).astype(np.int16)
    samples.tofile(os.path.join(out_dir, "fbank_in.bin"))
    mel = lambda f: 1127 * np.log(1 + f / 700)
    lo = mel(low)
    step = (mel(rate / 2) - lo) / (bins + 1)
    k = np.arange(nfft // 2)
    m = mel(k * rate / nfft)
    weights = np.zeros((bins, nfft // 2 + 1))
    for i in range(bins):
        left, centre, right = lo + i * step, lo + (i + 1) * step, lo + (i + 2) * step
        inside = (m > left) & (m < right)
        w = np.where(m <= centre, (m - left) / (centre - left), (right - m) / (right - centre))
        weights[i, : nfft // 2] = np.where(inside, w, 0)
    window = 0.54 - 0.46 * np.cos(2 * np.pi * np.arange(frame_len) / (frame_len - 1))
    feats = []
    # Hops 2 and 3 make features (the first only fills the frame).
    for end in (2 * shift, 3 * shift):
        x = samples[end - frame_len:end].astype(np.float64)
        x -= x.mean()
        x[1:] = x[1:] - 0.97 * x[:-1]
        x[0] -= 0.97 * x[0]
        spec = np.fft.rfft(x * window, nfft)
        p = np.abs(spec) ** 2
        feats.append(np.log(np.maximum(weights @ p, 1.1921e-07)))
    np.array(feats).tofile(os.path.join(out_dir, "fbank_out.bin"))


if __name__ == "__main__":
    os.makedirs(sys.argv[1], exist_ok=True)
    main(sys.argv[1])
