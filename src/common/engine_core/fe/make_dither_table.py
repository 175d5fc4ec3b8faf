#!/usr/bin/python3
"""Writes dither_table.cc: 1024 fixed standard-normal values.

The first four values and the one at 17 (where every filter bank starts)
are pinned; the others come from numpy's generator with a fixed seed.
Run: /usr/bin/python3 make_dither_table.py > dither_table.cc
"""
import numpy as np

values = np.random.default_rng(20240917).standard_normal(1024).astype(np.float32)
values[0:4] = [1.2950140, -0.39090213, -0.778934, -0.51613277]
values[17] = 0.79579663

print('#include "common/engine_core/fe/dither_table.h"')
print()
print("namespace deradudo {")
print()
print("// Made by make_dither_table.py; never edited by hand.")
print("const float kDitherTable[kDitherTableSize] = {")
for i in range(0, 1024, 6):
    print("    " + " ".join("%.8gf," % v for v in values[i:i + 6]))
print("};")
print()
print("}  // namespace deradudo")
