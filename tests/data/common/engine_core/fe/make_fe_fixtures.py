#!/usr/bin/python3
"""Remakes the feature front end's reference fixtures in this folder.

Needs Debian's espeak-ng, sox, python3-numpy and python3-torchaudio. Run from
anywhere:  /usr/bin/python3 tests/data/common/engine_core/fe/make_fe_fixtures.py

speech16k.s16 / speech8k.s16: a spoken phrase (espeak-ng, resampled by sox
without dither), plus a seeded +-3 LSB noise so no frame is digital silence
(the references floor logarithms differently there). Raw int16 LE mono.

<name>.f32: float32 LE matrices, an int32 rows and int32 cols header, then
the values row after row (one frame per row):
  fbank16k_logfb   torchaudio kaldi fbank, 23 bins, no energy, dither 0
  fbank8k_energy   the same at 8 kHz with use_energy (energy moved last)
  mfcc16k_energy   kaldi mfcc, 13 ceps, lifter 22, log energy in place of C0
  mfcc8k_c0        kaldi mfcc at 8 kHz keeping C0
  resample16k_4k   numpy windowed sinc, 16 kHz to 4 kHz, cutoff 1000, 1 zero,
                   the first 8000 samples, flushed (one row)
  resample16k_8k   the same, 16 kHz to 8 kHz, cutoff 3000, 6 zeros
"""
import os
import subprocess
import tempfile

import numpy as np
import torch
import torchaudio

HERE = os.path.dirname(os.path.abspath(__file__))
TEXT = "hello, the quick brown fox jumps over the lazy dog"


def speech(rate):
    with tempfile.TemporaryDirectory() as tmp:
        wav = os.path.join(tmp, "s.wav")
        raw = os.path.join(tmp, "s.raw")
        subprocess.run(["espeak-ng", "-w", wav, TEXT], check=True)
        subprocess.run(["sox", "-D", wav, "-r", str(rate), "-b", "16", "-e", "signed",
                        "-c", "1", "-t", "raw", raw, "trim", "0", "1.5"], check=True)
        x = np.fromfile(raw, dtype="<i2").astype(np.int32)
    noise = np.random.default_rng(rate).integers(-3, 4, size=x.size)
    return np.clip(x + noise, -32768, 32767).astype("<i2")


def write(name, m):
    m = np.asarray(m, dtype="<f4")
    if m.ndim == 1:
        m = m[None, :]
    with open(os.path.join(HERE, name + ".f32"), "wb") as f:
        f.write(np.array(m.shape, dtype="<i4").tobytes())
        f.write(m.tobytes())


def kaldi_args(rate):
    return dict(sample_frequency=float(rate), dither=0.0, num_mel_bins=23, low_freq=20.0,
                high_freq=0.0, window_type="povey", preemphasis_coefficient=0.97,
                remove_dc_offset=True, raw_energy=True, snip_edges=True,
                round_to_power_of_two=True, frame_length=25.0, frame_shift=10.0)


def windowed_sinc(x, rate_in, rate_out, cutoff, zeros):
    n = x.size
    width = zeros / (2.0 * cutoff)
    count = int(np.ceil(n * rate_out / rate_in))  # output instants in [0, n / rate_in)
    t_in = np.arange(n) / rate_in
    y = np.zeros(count)
    for s in range(count):
        d = t_in - s / rate_out
        sel = np.abs(d) < width
        dt = d[sel]
        win = 0.5 * (1 + np.cos(2 * np.pi * cutoff / zeros * dt))
        with np.errstate(invalid="ignore", divide="ignore"):
            h = np.where(dt == 0, 2 * cutoff, np.sin(2 * np.pi * cutoff * dt) / (np.pi * dt))
        y[s] = np.sum(h * win * x[sel]) / rate_in
    return y


def main():
    s16 = speech(16000)
    s8 = speech(8000)
    s16.tofile(os.path.join(HERE, "speech16k.s16"))
    s8.tofile(os.path.join(HERE, "speech8k.s16"))
    w16 = torch.from_numpy(s16.astype(np.float32))[None, :]
    w8 = torch.from_numpy(s8.astype(np.float32))[None, :]
    k = torchaudio.compliance.kaldi
    write("fbank16k_logfb", k.fbank(w16, use_energy=False, **kaldi_args(16000)).numpy())
    fb8 = k.fbank(w8, use_energy=True, **kaldi_args(8000)).numpy()
    write("fbank8k_energy", np.concatenate([fb8[:, 1:], fb8[:, :1]], axis=1))
    write("mfcc16k_energy", k.mfcc(w16, num_ceps=13, cepstral_lifter=22.0, use_energy=True,
                                   **kaldi_args(16000)).numpy())
    write("mfcc8k_c0", k.mfcc(w8, num_ceps=13, cepstral_lifter=22.0, use_energy=False,
                              **kaldi_args(8000)).numpy())
    x = s16[:8000].astype(np.float64)  # the first half second
    write("resample16k_4k", windowed_sinc(x, 16000, 4000, 1000.0, 1))
    write("resample16k_8k", windowed_sinc(x, 16000, 8000, 3000.0, 6))


if __name__ == "__main__":
    main()
