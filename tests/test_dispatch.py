"""The instruction-set versions of the kernels.

The objects of the development build (build/<wheel tag>, which `make build`
writes) are read back: every function stamped for AVX-512 or AVX2 has a
baseline version beside it, runs VEX-coded instructions while the baseline
one runs none, and has internal linkage; no function the linker may merge or
export (a template instance, an inline function, an entry point) runs any, and
no version is picked by the loader (which would ignore VEXAL_CPU_LEVEL).

The kernels whose versions differ only in how std::fma is executed (the
optimiser's dot product, the Monte Carlo sums of squares and grid residuals)
agree with NumPy at every level; the dot product gives the same bits at every
level (the steps' coefficients come from solvers whose versions round
differently).
"""

import ctypes
import os
import re
import shutil
import subprocess
import sys
from collections import defaultdict
from pathlib import Path

import numpy as np
import pytest

from native import mc_regression as M
from native.optim import lib as optim_lib
from native.optim import ref

SEED = 20261216
ROOT = Path(__file__).resolve().parent.parent
TAG = f"cp{sys.version_info.major}{sys.version_info.minor}-"
STAMP = re.compile(r"(?:^|[\s:])(\w+)_(avx512|avx2|base)(?:<[^()]*>)?\(")
HEADER = re.compile(r"^[0-9a-f]+ <(.+)>:$")
VEX_REG = re.compile(r"%[xyz]mm(1[6-9]|2\d|3[01])\b|%[yz]mm\d|%k[0-7]\b")


def build_objects():
    dirs = sorted(d for d in (ROOT / "build").glob(f"{TAG}*") if (d / "CMakeFiles").is_dir())
    if not dirs:
        pytest.skip("no development build directory beside the tests (a plain install)")
    if not (shutil.which("nm") and shutil.which("objdump")):
        pytest.skip("nm and objdump are needed to read the objects")
    objs = sorted((dirs[-1] / "CMakeFiles").glob("*.dir/**/*.o"))
    assert objs, dirs[-1]
    return objs


def uses_vex(insns):
    """True when any instruction is VEX or EVEX coded (AVX and later): a 'v'
    mnemonic, a mask register, or a ymm / zmm / high xmm register."""
    return any(mn.startswith("v") or VEX_REG.search(ops) for mn, ops in insns)


def functions(obj):
    """{demangled name: (nm type, [(mnemonic, operands)])} of the defined functions."""
    kinds = {}
    for line in subprocess.run(
        ["nm", "-C", "--defined-only", obj], capture_output=True, text=True, check=True
    ).stdout.splitlines():
        parts = line.split(" ", 2)
        if len(parts) == 3:
            kinds[parts[2]] = parts[1]
    dump = subprocess.run(
        ["objdump", "-d", "-C", "-w", "--no-show-raw-insn", obj], capture_output=True, text=True, check=True
    )
    funcs, current = {}, None
    for line in dump.stdout.splitlines():
        m = HEADER.match(line)
        if m:
            current = funcs.setdefault(m.group(1), [])
        elif current is not None and "\t" in line:
            insn = line.split("\t", 1)[1].strip()
            mn, _, ops = insn.partition(" ")
            current.append((mn, ops))
    return kinds, {name: (kinds.get(name, "?"), insns) for name, insns in funcs.items()}


def test_higher_levels_stay_inside_their_versions():
    versions = defaultdict(dict)
    problems = []
    for obj in build_objects():
        kinds, funcs = functions(obj)
        problems += [f"{obj.name}: {name} is picked by the loader" for name, kind in kinds.items() if kind == "i"]
        for name, (kind, insns) in funcs.items():
            m = STAMP.search(name)
            if m:
                versions[(obj.name, m.group(1))][m.group(2)] = (name, kind, uses_vex(insns))
            elif uses_vex(insns) and kind not in "tb":
                problems.append(f"{obj.name}: {name} ({kind}) runs AVX code outside a version")
    assert versions, "no stamped versions found"
    for (obj, stem), found in sorted(versions.items()):
        if set(found) != {"avx512", "avx2", "base"}:
            problems.append(f"{obj}: {stem} has only {sorted(found)}")
            continue
        for level, (name, kind, vex) in found.items():
            if kind != "t":
                problems.append(f"{obj}: {name} has linkage {kind}, not internal")
            if vex != (level != "base"):
                problems.append(f"{obj}: {name} {'runs' if vex else 'runs no'} AVX code")
    stems = {stem for _, stem in versions}
    # The small filter loops have all three levels like the rest.
    assert {"kf_fixed", "ekf_fixed", "ukf_run", "ukf_store_history", "ddot_kernel", "grid_rss"} <= stems, stems
    assert not problems, "\n".join(problems)


# ------------------------------------------------------ the std::fma kernels at every level

SCALES = np.array([1e-6, 1.0, 1e6])


def ddot(n, x, incx, y, incy):
    return optim_lib.vexal_shim_ddot(ref(n), x, ref(incx), y, ref(incy))


def run_step(kind, X, y, **kw):
    n, p = X.shape
    ctx = M.context(kind, n, p, kw.pop("intercept", 0), kw.pop("alphas", None), **kw)
    n_float, n_int = M.sizer(kind, n, p, ctx.intercept, getattr(ctx, "n_alpha", 0), getattr(ctx, "max_iter", 0))
    fw = np.full(n_float, np.nan)
    fw[: n * p] = X.ravel()
    fw[n * p : n * p + n] = y
    fo = np.zeros(M.out_size(kind, p))
    iw = np.zeros(max(n_int, 1), np.int64)
    io = np.zeros(1, np.int64)
    getattr(M.lib, f"vexal_mc_{kind}_runner")(0, fw, fo, iw, io, ctypes.addressof(ctx))
    return fo


def fma_cases():
    """(name, value, reference) for the three kernels, on data scaled 1e6 apart."""
    rng = np.random.default_rng(SEED)
    for n in (-1, 0, 1, 2, 7, 33, 1000):
        for incx, incy in ((1, 1), (2, -1), (-3, 2)):
            x = rng.standard_normal(max(n, 1) * 3) * np.resize(SCALES, max(n, 1) * 3)
            y = rng.standard_normal(max(n, 1) * 3)
            pick = lambda v, inc: v[: n * abs(inc) : abs(inc)][:: 1 if inc > 0 else -1] if n > 0 else v[:0]  # noqa: E731
            yield f"ddot {n} {incx} {incy}", ddot(n, x, incx, y, incy), pick(x, incx) @ pick(y, incy)
    for (n, p, intercept), unit in zip(
        ((1, 1, 0), (9, 1, 1), (40, 3, 0), (57, 6, 1), (200, 13, 1)), np.resize(SCALES, 5)
    ):
        # Units of 1e-6 to 1e6, beside an intercept's column of ones.
        X = rng.standard_normal((n, p)) * unit
        if intercept:
            X[:, 0] = 1.0
        y = (X @ rng.standard_normal(p) + rng.standard_normal(n)) * unit
        fo = run_step("ols", X, y, intercept=intercept)
        coef = fo[:p]
        yield f"ols {n} {p}", fo[p : p + 2], [np.sum((y - X @ coef) ** 2), np.sum((y - y.mean()) ** 2)]
        fo = run_step("lasso_gs", X, y, intercept=intercept, alphas=(0.3, 0.03, 0.003), max_iter=500, tol=1e-10)
        yield f"lasso grid {n} {p}", fo[: p + 2], None


def fma_values():
    return {name: np.asarray(value, np.float64) for name, value, _ in fma_cases()}


def test_fma_kernels_match_numpy():
    for name, value, want in fma_cases():
        if want is not None:
            scale = max(1.0, float(np.max(np.abs(want))) if np.size(want) else 1.0)
            np.testing.assert_allclose(value, want, rtol=0, atol=1e-12 * scale, err_msg=name)


@pytest.mark.parametrize("level", ["baseline", "avx2"])
def test_fma_kernels_at_every_level(level, tmp_path):
    path = tmp_path / "out.npz"
    script = (
        "import numpy as np, test_dispatch as t; t.test_fma_kernels_match_numpy(); "
        f"np.savez({str(path)!r}, **t.fma_values())"
    )
    env = dict(os.environ, VEXAL_CPU_LEVEL=level)
    subprocess.run([sys.executable, "-c", script], env=env, check=True, timeout=300, cwd=Path(__file__).parent)
    got = np.load(path)
    for name, want in fma_values().items():
        if name.startswith("ddot"):
            assert got[name].view(np.uint64) == want.view(np.uint64), name
        else:
            np.testing.assert_allclose(got[name], want, rtol=1e-9, atol=1e-300, err_msg=name)
