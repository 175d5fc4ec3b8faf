#!/usr/bin/env python3
"""Writes the detector test networks (compact network files) beside itself.

speech_silence.bin: one float affine layer, one input x, two outputs:
  output 0 (silence) = 4 - 8x, output 1 (speech) = 8x - 4.
With x = 1 the speech posterior is 1 / (1 + e^-8), with x = 0 the silence one.

delayed_one.bin: a fixed-point network with one output that gives its input
back two frames late (skip source, an FSMN layer with two frames of look-ahead
and zero taps, skip add), so each run produces a frame only from the third on.

energy_logfb.bin: one float affine layer on 10 log mel energies (the
FE_LOGFB pipeline with 10 bins, no dither): with m their mean, speech logit
2 (m - 16) and silence logit -2 (m - 16). At 16 kHz white noise of standard
deviation 30 gives m near 13.6 and espeak-ng speech 17 to 23.

Remake with: python3 tests/data/common/engine_core/vad/make_vad_models.py
"""
import os
import struct


def i32(v):
    return struct.pack("<i", v)


def f32s(vs):
    return b"".join(struct.pack("<f", v) for v in vs)


def float_network(name, dims, types, biases, weights):
    out = i32(len(name)) + name.encode()
    out += i32(32) + i32(0) + i32(1)  # all float, no auxiliary section, network
    out += i32(dims[0]) + i32(len(types))
    out += i32(0) + i32(0) + i32(0) + i32(0)  # no input normalisation
    out += i32(len(types)) + b"".join(i32(t) for t in types)
    out += i32(len(dims)) + b"".join(i32(d) for d in dims)
    out += i32(0)  # no FSMN parameters
    out += i32(4) + i32(len(biases)) + f32s(biases)
    out += i32(1) + i32(4 * len(weights)) + f32s(weights)
    out += i32(0) + i32(0)  # no FSMN coefficients, no subtraction vector
    return out


def delayed_network(name, order):
    out = i32(len(name)) + name.encode()
    out += i32(16) + i32(0) + i32(1)  # 16-bit fixed point, no auxiliary section, network
    out += i32(1) + i32(3)
    out += i32(0) + i32(0) + i32(0) + i32(0)  # no input normalisation
    out += i32(3) + i32(13) + i32(12) + i32(14)  # skip source, FSMN, skip add
    out += i32(4) + i32(1) + i32(1) + i32(1) + i32(1)
    out += i32(4) + i32(1) + i32(1) + i32(1) + i32(order)  # left 1 x 1, right 1 x order
    out += i32(1) + i32(2) + bytes([14, 14])  # FSMN shifts
    out += i32(0) + i32(0)  # no biases, no weights
    out += i32(2) + i32(1 + order) + b"\0\0" * (1 + order)  # zero taps
    out += i32(0)  # no subtraction vector
    return out


FLOAT_AFFINE = 1


def energy_logfb_network():
    """The energy-threshold detector network (also the starter workspace's)."""
    bins, gain, floor = 10, 2.0, 16.0
    # Weights are output-major: row j holds the weights of output j.
    weights = [-gain / bins] * bins + [gain / bins] * bins
    return float_network("energy_logfb", [bins, 2], [FLOAT_AFFINE], [gain * floor, -gain * floor],
                         weights)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    model = float_network("speech_silence", [1, 2], [FLOAT_AFFINE], [4.0, -4.0], [-8.0, 8.0])
    with open(os.path.join(here, "speech_silence.bin"), "wb") as f:
        f.write(model)
    with open(os.path.join(here, "energy_logfb.bin"), "wb") as f:
        f.write(energy_logfb_network())
    with open(os.path.join(here, "delayed_one.bin"), "wb") as f:
        f.write(delayed_network("delayed_one", 2))


if __name__ == "__main__":
    main()
