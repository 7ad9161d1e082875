#!/usr/bin/env python3
"""Makes measured.bnr, the spectrum the demo fits: the example run's total
transmission as the synthesizer writes it ("allgases", from a copy of the
example run with CO scaled by 1.1), seen through a continuum 0.9 + 0.02 u
(u from -1 at 2051 to +1 at 2069 cm-1), on a wavenumber axis scaled by
1/(1 + 1.5e-6), with Gaussian noise of standard deviation 0.002 (seed 42).
Usage: make-measured.py ALLGASES OUT.bnr"""
import random
import struct
import sys

src, out = sys.argv[1], sys.argv[2]
with open(src) as f:
    lines = f.read().split("\n")
wstart, wstop, spac, n = lines[1].split()
wstart, spac, n = float(wstart), float(spac), int(n)
values = [float(v) for v in lines[2:2 + n]]
eps = 1.5e-6
first = wstart / (1 + eps)
step = spac / (1 + eps)
rng = random.Random(42)
data = []
for i, t in enumerate(values):
    u = (first + i * step - 2060.0) / 9.0
    data.append((0.9 + 0.02 * u) * t + rng.gauss(0.0, 0.002))
title = b"03/05/2005 11:00:00UT Z:59.514 A:180.000 D:60.00 R:0.0180 P:NBM F:2.0000mr".ljust(80)
with open(out, "wb") as f:
    f.write(struct.pack(">i", 80) + title + struct.pack(">i", 80))
    f.write(struct.pack(">i3di", 28, first, first + (n - 1) * step, step, n) + struct.pack(">i", 28))
    f.write(struct.pack(">i", 4 * n) + struct.pack(">%df" % n, *data) + struct.pack(">i", 4 * n))
