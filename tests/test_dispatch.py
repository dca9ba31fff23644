"""The instruction-set versions of the kernels and their cap, VEXAL_CPU_LEVEL.

The objects of the development build (build/<wheel tag>, which `make build`
writes) are read back: every function stamped for AVX-512 or AVX2 has a
baseline version beside it, runs VEX-coded instructions while the baseline
one runs no instruction that baseline x86-64 (SSE2) lacks, and has internal
linkage; no other function, local or not, runs any such instruction, and no
version is picked by the loader (which would ignore VEXAL_CPU_LEVEL).

The kernels whose versions differ only in how std::fma is executed (the
optimiser's dot product, the Monte Carlo sums of squares and grid residuals)
agree with NumPy at every level; the dot product gives the same bits at every
level (the steps' coefficients come from solvers whose versions round
differently).

VEXAL_CPU_LEVEL takes the three level names in any case, with spaces around;
any other value fails each module's import, and a library used through ctypes
alone then runs its baseline versions. Each library reads it once.
"""

import ctypes
import json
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
LEVEL_FILE = re.compile(r"_(?:avx512|avx2|base)(\.cpp\.o)$")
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


# Instructions of the extensions beyond baseline x86-64 (SSE2) that are not
# VEX coded or, like BMI's, are VEX coded on general registers only: those of
# x86-64-v2, v3 and v4 (which the versions target) and a few others.
BEYOND_BASELINE = set(
    # SSE3
    "addsubpd addsubps haddpd haddps hsubpd hsubps lddqu movddup movshdup movsldup fisttp fisttps fisttpl "
    "fisttpll monitor mwait "
    # SSSE3
    "pabsb pabsw pabsd palignr phaddw phaddd phaddsw phsubw phsubd phsubsw pmaddubsw pmulhrsw pshufb "
    "psignb psignw psignd "
    # SSE4.1
    "blendpd blendps blendvpd blendvps dppd dpps extractps insertps movntdqa mpsadbw packusdw pblendvb "
    "pblendw pcmpeqq pextrb pextrd pextrq phminposuw pinsrb pinsrd pinsrq pmaxsb pmaxsd pmaxud pmaxuw "
    "pminsb pminsd pminud pminuw pmovsxbw pmovsxbd pmovsxbq pmovsxwd pmovsxwq pmovsxdq pmovzxbw "
    "pmovzxbd pmovzxbq pmovzxwd pmovzxwq pmovzxdq pmuldq pmulld ptest roundpd roundps roundsd roundss "
    # SSE4.2, POPCNT, CMPXCHG16B, LAHF/SAHF in 64-bit mode
    "crc32 crc32b crc32w crc32l crc32q pcmpestri pcmpestrm pcmpistri pcmpistrm pcmpgtq popcnt "
    "cmpxchg16b lahf sahf "
    # LZCNT, BMI1 (tzcnt aside, below), BMI2, MOVBE
    "lzcnt andn bextr blsi blsmsk blsr bzhi mulx pdep pext rorx sarx shlx shrx movbe "
    # XSAVE, ADX, PRFCHW, RDRAND, RDSEED, AES, PCLMUL, SHA
    "xsave xsave64 xrstor xrstor64 xsaveopt xsaveopt64 xsavec xsavec64 xsaves xrstors xgetbv xsetbv "
    "adcx adox prefetchw rdrand rdseed aesenc aesenclast aesdec aesdeclast aesimc aeskeygenassist "
    "pclmulqdq pclmullqlqdq pclmulhqlqdq pclmullqhqdq pclmulhqhqdq sha1rnds4 sha1nexte sha1msg1 "
    "sha1msg2 sha256rnds2 sha256msg1 sha256msg2".split()
)
# tzcnt is left out: its encoding is rep bsf, which processors without BMI1
# run as bsf, and baseline code uses it so (__builtin_ctz, std::countr_zero).
SUFFIX = re.compile(r"^(\w+?)[bwlq]$")


def beyond_baseline(insns):
    """The instructions baseline x86-64 does not have, VEX or EVEX coded or of
    BEYOND_BASELINE (with or without an operand-size suffix)."""
    found = []
    for mn, ops in insns:
        m = SUFFIX.match(mn)
        if mn.startswith("v") or VEX_REG.search(ops) or mn in BEYOND_BASELINE or (m and m.group(1) in BEYOND_BASELINE):
            found.append(mn)
    return found


# Prefixes objdump prints as words of their own before the mnemonic.
PREFIXES = {"rep", "repz", "repe", "repnz", "repne", "lock", "notrack", "bnd", "data16", "data32", "addr32"}
PREFIXES |= {"cs", "ds", "es", "fs", "gs", "ss"}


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
            words = line.split("\t", 1)[1].split()
            while len(words) > 1 and (words[0] in PREFIXES or words[0].startswith(("rex", "{"))):
                words.pop(0)
            if words:
                current.append((words[0], " ".join(words[1:])))
    return kinds, {name: (kinds.get(name, "?"), insns) for name, insns in funcs.items()}


def family(obj_name):
    """The object of a source, or of its family: a set stamped one level per
    file (name_avx512.cpp, name_avx2.cpp, name_base.cpp) counts as one."""
    return LEVEL_FILE.sub(r"\1", obj_name)


def test_higher_levels_stay_inside_their_versions():
    versions = defaultdict(lambda: defaultdict(list))
    problems = []
    for obj in build_objects():
        kinds, funcs = functions(obj)
        problems += [f"{obj.name}: {name} is picked by the loader" for name, kind in kinds.items() if kind == "i"]
        for name, (kind, insns) in funcs.items():
            m = STAMP.search(name)
            if m:
                versions[(family(obj.name), m.group(1))][m.group(2)].append((name, kind, insns))
            elif beyond_baseline(insns):
                # Local helpers too: one of a higher level called from baseline
                # code would run on any processor.
                found = sorted(set(beyond_baseline(insns)))
                problems.append(f"{obj.name}: {name} ({kind}) runs {' '.join(found[:8])} outside a version")
    assert versions, "no stamped versions found"
    for (obj, stem), found in sorted(versions.items()):
        if set(found) != {"avx512", "avx2", "base"}:
            problems.append(f"{obj}: {stem} has only {sorted(found)}")
            continue
        for level, parts in found.items():
            # A version and the compiler's clones of it (.cold, .constprop, ...).
            for name, kind, _ in parts:
                if kind != "t":
                    problems.append(f"{obj}: {name} has linkage {kind}, not internal")
            if level == "base":
                higher = sorted({mn for _, _, insns in parts for mn in beyond_baseline(insns)})
                if higher:
                    problems.append(f"{obj}: {parts[0][0]} runs {' '.join(higher[:8])}")
            elif not any(uses_vex(insns) for _, _, insns in parts):
                problems.append(f"{obj}: {parts[0][0]} runs no AVX code")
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


# ------------------------------------------------------ VEXAL_CPU_LEVEL

# The bits of vexal_dot, whose versions round differently, through ctypes.
DOT_BITS = r"""
import ctypes, importlib, json, os, sys
import numpy as np

x, y = np.random.default_rng(11).standard_normal((2, 4099))


def dot_bits(lib):
    f = lib.vexal_dot
    f.restype, f.argtypes = ctypes.c_double, [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_int64]
    return [f(x.ctypes.data, y.ctypes.data, n).hex() for n in (33, 1000, 4099)]
"""

# For each library (argv: [[qualified name, file], ...]): the bits before its
# module is imported, the import's error (None without one), the bits after.
EACH_LIBRARY = """
out = []
for name, path in json.loads(sys.argv[1]):
    lib = ctypes.CDLL(path)
    before = dot_bits(lib)
    try:
        importlib.import_module(name)
        error = None
    except ImportError as e:
        error = str(e)
    out.append((before, error, dot_bits(lib)))
print(json.dumps(out))
"""

# With VEXAL_CPU_LEVEL=baseline: _kalman imported; the variable made invalid,
# then removed; _optim imported. The bits of _kalman's dot at its import and
# at the end, and of _optim's.
ONE_READ = """
(kalman, kalman_file), (optim, optim_file) = json.loads(sys.argv[1])[:2]
importlib.import_module(kalman)
k = ctypes.CDLL(kalman_file)
first = dot_bits(k)
os.environ["VEXAL_CPU_LEVEL"] = "avx3"
importlib.import_module(kalman)
del os.environ["VEXAL_CPU_LEVEL"]
importlib.import_module(optim)
print(json.dumps([first, dot_bits(k), dot_bits(ctypes.CDLL(optim_file))]))
"""


def run_levels(value, body=EACH_LIBRARY):
    """What the script body printed, run with VEXAL_CPU_LEVEL=value (None: unset)."""
    from Vantorelimax._ckernels.kalman import _kalman
    from Vantorelimax._ckernels.monte_carlo import _arenas
    from Vantorelimax._ckernels.optim import _optim

    files = [(m.__name__, m.__file__) for m in (_kalman, _optim, _arenas)]
    env = {k: v for k, v in os.environ.items() if k != "VEXAL_CPU_LEVEL"}
    if value is not None:
        env["VEXAL_CPU_LEVEL"] = value
    r = subprocess.run(
        [sys.executable, "-c", DOT_BITS + body, json.dumps(files)], env=env, capture_output=True, text=True, timeout=300
    )
    assert r.returncode == 0, r.stderr[-3000:]
    return json.loads(r.stdout)


@pytest.fixture(scope="module")
def level_bits():
    """The dot's bits at each level, from runs with the plain names."""
    bits = {
        level: run_levels(value)[0][0] for level, value in (("baseline", "baseline"), ("avx2", "avx2"), ("top", None))
    }
    if bits["baseline"] == bits["top"]:
        pytest.skip("the processor has no level above the baseline")
    return bits


@pytest.mark.parametrize(
    "value, level",
    [
        ("BASELINE", "baseline"),
        (" Baseline\t", "baseline"),
        ("AVX2", "avx2"),
        ("avx2 ", "avx2"),
        ("avx512", "top"),
        (" AVX512\n", "top"),
    ],
)
def test_accepted_levels(value, level, level_bits):
    for before, error, after in run_levels(value):
        assert error is None
        assert before == after == level_bits[level], value


@pytest.mark.parametrize(
    "value",
    ["", "   ", "avx3", "base", "sse2", "avx2,avx512", "avx 2", "0", pytest.param("x" * 300, id="300 characters")],
)
def test_other_values_fail_the_import(value, level_bits):
    """Each module's import names the variable, the value and the accepted
    values; a library used before its module (or without it) runs baseline
    code, the one level right for any cap."""
    shown = repr(value[:199]) + (" (truncated)" if len(value) > 199 else "")
    for before, error, after in run_levels(value):
        assert error == (
            f"VEXAL_CPU_LEVEL is {shown}: expected 'baseline', 'avx2' or 'avx512' (in any case), "
            "or the variable unset for the highest level the processor supports"
        )
        assert before == after == level_bits["baseline"], value


def test_each_library_reads_the_variable_once(level_bits):
    first, kalman_later, optim = run_levels("baseline", ONE_READ)
    assert first == kalman_later == level_bits["baseline"]
    assert optim == level_bits["top"]
