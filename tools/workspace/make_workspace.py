#!/usr/bin/python3
"""Makes a starter workspace for the on-device speech engine from this
project's own small models (none of them is trained on speech):

  mindaes.bin          the echo canceller's residual-echo model: a mask of 1.0
                       on every band, so the neural stage passes the linear
                       stage's output through; its ":1.0,0.6" tail gives the
                       mask exponents.
  vq_vad.bin           the voice detector's network: an energy threshold on
  vq_vad/vq_vad.cfg    10 log mel energies (speech when their mean is above
                       16), and the feature options that feed it.
  vq_kws.bin           the keyword spotter's pack: the tone "oracle" set, whose
                       keywords "ba" and "cab" are sequences of pure tones
                       (tests/data/common/engine_core/kwsr/oracle/tones.txt).

Usage:  /usr/bin/python3 tools/workspace/make_workspace.py DIR
The tests make their workspaces with it, so one source makes both.
"""
import importlib.util
import os
import struct
import subprocess
import sys

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
ENGINE_DATA = os.path.join(ROOT, "tests", "data", "common", "engine_core")

# The feature options the energy network was made for.
DETECTOR_OPTIONS = ("--input-type=FE_16K_16BIT_PCM\n--output-type=FE_LOGFB\n"
                    "--Waveform2Filterbank::num-mel-bins=10\n"
                    "--Waveform2Filterbank::dither=0\n"
                    "--NNVAD::sample-frequency=16000\n")
MASK_TAIL = b"\n:1.0,0.6\n"  # mask exponents of the detector and recognition outputs


def load_module(name, path):
    found = importlib.util.spec_from_file_location(name, path)
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


def i32(v):
    return struct.pack("<i", v)


def unit_mask_model(inputs):
    """One float sigmoid layer, zero weights, bias 30: every mask value is
    1.0 and the stage hands its first input (the linear canceller's output)
    back, three blocks late."""
    bands, mask_dim = 80, 321
    input_dim = bands * inputs
    out = i32(4) + b"mask" + i32(16) + i32(0) + i32(1)
    out += i32(input_dim) + i32(1)            # input width, one layer
    out += i32(0) + i32(0) + i32(0) + i32(0)  # no input normalisation
    out += i32(1) + i32(10)                   # layer types: float sigmoid
    out += i32(2) + i32(input_dim) + i32(mask_dim)
    out += i32(0) + i32(0)                    # no FSMN parameters, no shifts
    out += i32(4) + i32(mask_dim) + struct.pack("<f", 30.0) * mask_dim
    weight_bytes = mask_dim * input_dim * 4
    out += i32(1) + i32(weight_bytes) + bytes(weight_bytes)
    out += i32(0) + i32(0)                    # no FSMN coefficients, no subtraction vector
    return out


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def main():
    if len(sys.argv) != 2:
        sys.stderr.write(__doc__)
        return 2
    out = os.path.abspath(sys.argv[1])
    os.makedirs(out, exist_ok=True)
    # Three signals: microphone, linear canceller output, reference.
    write(os.path.join(out, "mindaes.bin"), unit_mask_model(3) + MASK_TAIL)
    vad = load_module("make_vad_models", os.path.join(ENGINE_DATA, "vad", "make_vad_models.py"))
    write(os.path.join(out, "vq_vad.bin"), vad.energy_logfb_network())
    write(os.path.join(out, "vq_vad", "vq_vad.cfg"), DETECTOR_OPTIONS.encode())
    oracle = os.path.join(ENGINE_DATA, "kwsr", "oracle")
    subprocess.run([sys.executable, os.path.join(oracle, "make_oracle.py"), "pack",
                    os.path.join(oracle, "audio"), os.path.join(out, "vq_kws.bin")], check=True)
    print("make_workspace: %s holds mindaes.bin, vq_vad.bin, vq_vad/vq_vad.cfg, vq_kws.bin" % out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
