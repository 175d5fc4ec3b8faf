#!/usr/bin/python3
"""Independent reference for the mask stage's filter bank (numpy).

Log-mel features of random 16-bit frames computed with numpy's own FFT,
for the default 16000 Hz configuration without dither, and the same
features with regression deltas appended (each order the deltas of the
one before, d[t] = sum_k k (c[t+k] - c[t-k]) / (2 sum_k k^2) with the first
and last frames repeated beyond the ends, as torchaudio's compute_deltas
takes them). The tests run it into a fresh temporary directory:
  /usr/bin/python3 mask_fixture_gen.py <out_dir>
With --torchaudio after the directory it also checks its deltas against
torchaudio's compute_deltas (seconds more for importing torch).
Files: fbank_in.bin / fbank_out.bin (three hops of one channel);
delta_in.bin (int16, channel 0's samples, then channel 1's) and
delta_<order>_<window>_<channels>.bin (float64, one row per frame the
stream gives out: per channel the bins, then each order's deltas).
"""
import os
import sys

import numpy as np

RATE, FRAME_LEN, SHIFT, NFFT, BINS, LOW = 16000, 640, 320, 1024, 80, 20
# (order, window, channels) of the delta fixtures.
DELTA_CASES = ((2, 5, 1), (1, 7, 2))
DELTA_HOPS = 16


def mel_weights():
    mel = lambda f: 1127 * np.log(1 + f / 700)
    lo = mel(LOW)
    step = (mel(RATE / 2) - lo) / (BINS + 1)
    k = np.arange(NFFT // 2)
    m = mel(k * RATE / NFFT)
    weights = np.zeros((BINS, NFFT // 2 + 1))
    for i in range(BINS):
        left, centre, right = lo + i * step, lo + (i + 1) * step, lo + (i + 2) * step
        inside = (m > left) & (m < right)
        w = np.where(m <= centre, (m - left) / (centre - left), (right - m) / (right - centre))
        weights[i, : NFFT // 2] = np.where(inside, w, 0)
    return weights


def log_mel(samples, hops, weights):
    """Features of every hop from the second on (the first only fills)."""
    window = 0.54 - 0.46 * np.cos(2 * np.pi * np.arange(FRAME_LEN) / (FRAME_LEN - 1))
    feats = []
    for hop in range(2, hops + 1):
        end = hop * SHIFT
        x = samples[end - FRAME_LEN:end].astype(np.float64)
        x -= x.mean()
        x[1:] = x[1:] - 0.97 * x[:-1]
        x[0] -= 0.97 * x[0]
        p = np.abs(np.fft.rfft(x * window, NFFT)) ** 2
        feats.append(np.log(np.maximum(weights @ p, 1.1921e-07)))
    return np.array(feats)


def deltas(x, window):
    """Regression deltas over the frames (rows) of x, ends repeated."""
    n = (window - 1) // 2
    padded = np.pad(x, ((n, n), (0, 0)), mode="edge")
    t = x.shape[0]
    out = sum(k * (padded[n + k:n + k + t] - padded[n - k:n - k + t]) for k in range(1, n + 1))
    return out / (2 * sum(k * k for k in range(1, n + 1)))


def check_against_torchaudio(x, window):
    import torch
    import torchaudio
    theirs = torchaudio.functional.compute_deltas(torch.from_numpy(x.T.copy()), win_length=window)
    if not np.allclose(theirs.numpy().T, deltas(x, window), rtol=1e-9, atol=1e-9):
        sys.exit("numpy deltas differ from torchaudio's compute_deltas")


def main(out_dir, torchaudio_check):
    weights = mel_weights()
    rng = np.random.default_rng(108)
    samples = rng.integers(-8000, 8000, 3 * SHIFT).astype(np.int16)
    samples.tofile(os.path.join(out_dir, "fbank_in.bin"))
    log_mel(samples, 3, weights).tofile(os.path.join(out_dir, "fbank_out.bin"))

    channels = rng.integers(-8000, 8000, (2, DELTA_HOPS * SHIFT)).astype(np.int16)
    channels.tofile(os.path.join(out_dir, "delta_in.bin"))
    base = [log_mel(channels[c], DELTA_HOPS, weights) for c in range(2)]
    for order, window, count in DELTA_CASES:
        blocks = []
        for c in range(count):
            orders = [base[c]]
            for _ in range(order):
                if torchaudio_check:
                    check_against_torchaudio(orders[-1], window)
                orders.append(deltas(orders[-1], window))
            blocks.append(np.concatenate(orders, axis=1))
        rows = np.concatenate(blocks, axis=1)
        # A stream gives a frame out once its last order has every frame
        # after it that it needs: order x half frames stay behind.
        given = rows.shape[0] - order * ((window - 1) // 2)
        name = "delta_%d_%d_%d.bin" % (order, window, count)
        rows[:given].tofile(os.path.join(out_dir, name))


if __name__ == "__main__":
    os.makedirs(sys.argv[1], exist_ok=True)
    main(sys.argv[1], "--torchaudio" in sys.argv[2:])
