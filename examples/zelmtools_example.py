#!/usr/bin/python3
"""The toolset from Python, as in a notebook: convert the bundled spectrometer
file, run the CO example in process, fit the example's measured spectrum with
it, and plot them with Matplotlib.

Usage: python3 examples/zelmtools_example.py OUTDIR
       (with the module on the path, e.g. PYTHONPATH=build/release/python)
Writes OUTDIR/scpd_test.bnr, the run directory OUTDIR/zelm-co and the picture
OUTDIR/zelmtools.png; OUTDIR must not hold a zelm-co already.
"""
import logging
import sys
from pathlib import Path

import matplotlib

matplotlib.use("Agg")  # no display needed: the picture goes to a file
import matplotlib.pyplot as plt  # noqa: E402

import zelmtools  # noqa: E402

here = Path(__file__).resolve().parent
out = Path(sys.argv[1] if len(sys.argv) > 1 else "zelmtools-out")
out.mkdir(parents=True, exist_ok=True)
logging.basicConfig(filename=out / "zelmtools.log", level=logging.INFO)

# 1. The spectrometer file: its parameters and its single-channel spectrum,
#    read with rumo's checks, and written out as a bnr file.
opus = zelmtools.read_opus(here / "rumo" / "scpd_test.0000")
schn = opus["parameters"][1047]  # single-channel data parameters
res = opus["parameters"][48]["RES"]  # resolution, cm-1
title = "%s %s R:%.4f" % (schn["DAT"], schn["TIM"], res)
zelmtools.write_bnr(out / "scpd_test.bnr", title, opus["first"], opus["last"], opus["values"])
measured = zelmtools.read_bnr(out / "scpd_test.bnr")
print("converted %d points, %.2f to %.2f cm-1" % (len(measured["values"]), measured["first"], measured["last"]))

# 2. The CO example: its description as a dictionary, a run directory, the run.
description = {}
for line in (here / "zelm-co" / "run.txt").read_text().splitlines():
    line = line.split("#")[0].strip()
    if line:
        key, value = (x.strip() for x in line.split("=", 1))
        description[key] = value
zelmtools.prepare(description, out / "zelm-co", base=here / "zelm-co")
run = zelmtools.run(out / "zelm-co", threads=2)
nu = run["grid"]["wavenumber"]
print("synthesized %d points, mean all-gas transmission %.4f" % (len(nu), run["allgases"].mean()))

# 3. The fit of the fitting example's measured spectrum (CO x1.1, a tilted
#    continuum, a wavenumber scale and noise) with the run.
result = zelmtools.fit({"run": str((out / "zelm-co").resolve()), "spectrum": "measured.bnr", "fit": "CO",
                        "window": ["2051 2069"], "continuum": 1, "shift": "yes"},
                       base=here / "zelmfit")
co = result["parameters"]["scale:CO"]
print("fitted CO scale %.4f +- %.4f, rms %.2e" % (co["value"], co["sigma"], result["rms"]))

# 4. All in one picture.
fig, (top, bottom, third) = plt.subplots(3, 1, figsize=(9, 10))
top.plot(measured["wavenumber"], measured["values"], lw=0.6)
top.set(title="Converted spectrometer file (%s)" % title, xlabel="wavenumber (cm$^{-1}$)",
        ylabel="signal (arbitrary units)")
for name in ("allgases", "gas1", "solar"):
    bottom.plot(nu, run[name], lw=0.7, label=name)
bottom.set(title="CO example, synthesized in process", xlabel="wavenumber (cm$^{-1}$)", ylabel="transmission")
bottom.legend()
third.plot(result["nu"], result["measured"], lw=0.6, label="measured")
third.plot(result["nu"], result["fitted"], lw=0.6, label="fitted")
third.plot(result["nu"], result["measured"] - result["fitted"], lw=0.6, label="measured - fitted")
third.set(title="Fit: CO scale %.4f +- %.4f" % (co["value"], co["sigma"]), xlabel="wavenumber (cm$^{-1}$)",
          ylabel="spectrum units")
third.legend()
fig.tight_layout()
fig.savefig(out / "zelmtools.png", dpi=100)
print("picture:", out / "zelmtools.png")
