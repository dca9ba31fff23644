"""Runs a script in a fresh interpreter with the run-time instruction-set
choice capped by VEXAL_CPU_LEVEL, so that the lower versions of the dispatched
kernels run too (a process picks its version once)."""

import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
LOWER_LEVELS = ["avx2", "baseline"]


def run_capped(level, code, *args, timeout=600):
    """Runs `python -c code args...` from the tests' folder at the capped level;
    fails the calling test unless the script exits 0 with "ok" as its last
    printed word. Returns what the script printed."""
    env = {**os.environ, "VEXAL_CPU_LEVEL": level, "OPENBLAS_NUM_THREADS": "1"}
    r = subprocess.run(
        [sys.executable, "-c", code, *args], cwd=HERE, env=env, capture_output=True, text=True, timeout=timeout
    )
    assert r.returncode == 0 and r.stdout.strip().endswith("ok"), (level, r.stdout[-3000:] + r.stderr[-3000:])
    return r.stdout
