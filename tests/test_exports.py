"""What each module's shared library exports.

The README lists, per module, the names its library exports: exact names and
the VEXAL_API functions of named C headers. The dynamic symbol table of each
built library holds exactly those, every exported kernel has a ctypes
declaration under tests/native, and the lock of the runner's named critical
section is a local symbol of _arenas.
"""

import ctypes
import importlib
import pkgutil
import re
import shutil
import subprocess
import sys
import types
from pathlib import Path

import pytest
import Vantorelimax._ckernels.kalman._kalman as _kalman
import Vantorelimax._ckernels.monte_carlo._arenas as _arenas
import Vantorelimax._ckernels.optim._optim as _optim

import native

ROOT = Path(__file__).resolve().parent.parent
KERNELS = ROOT / "src" / "Vantorelimax" / "_ckernels"
MODULES = {"_kalman": _kalman, "_optim": _optim, "_arenas": _arenas}
START = "Each module's shared library (its `__file__`) also exports kernels"


def readme_rules():
    """{module: (header globs, exact names)} from the README's bullets after START,
    each "- `module`: rule: description", the rule's backticked items being exact
    names, header globs (`folder/*.h`) and the word `VEXAL_API`."""
    text = (ROOT / "README.md").read_text()
    assert START in text, "the README's paragraph on exports is missing"
    lines = text[text.index(START) :].splitlines()
    bullets = []
    for line in lines[lines.index("") + 1 :]:
        if line.startswith("- "):
            bullets.append(line[2:])
        elif line.startswith("  ") and bullets:
            bullets[-1] += " " + line.strip()
        else:
            break
    rules = {}
    for bullet in bullets:
        m = re.match(r"`(_\w+)`: (.*?): ", bullet)
        assert m, bullet
        globs, names = [], set()
        for item in re.findall(r"`([^`]+)`", m.group(2)):
            if item.endswith("/*.h"):
                globs.append(item)
            elif item != "VEXAL_API":
                assert re.fullmatch(r"\w+", item), item
                names.add(item)
        assert globs, bullet
        rules[m.group(1)] = (globs, names)
    assert set(rules) == set(MODULES), sorted(rules)
    return rules


API = re.compile(r"\bVEXAL_API\b[^;{}()]*?(\w+)\s*\(")
COMMENT = re.compile(r"/\*.*?\*/|//[^\n]*", re.S)
DEFINE = re.compile(r"^[ \t]*#[ \t]*define[ \t]+(\w+)(?:\(([^)]*)\))?((?:[^\n]*\\\n)*[^\n]*)", re.M)


def declarations(pattern):
    """The functions that the headers matching pattern declare with VEXAL_API,
    directly or through a macro of the headers that applies it to its one
    parameter (VEXAL_MC_STEP(name) declares name)."""
    texts = {h: COMMENT.sub(" ", h.read_text()) for h in KERNELS.glob("*/*.h")}
    wrappers = {
        m.group(1)
        for text in texts.values()
        for m in DEFINE.finditer(text)
        if m.group(2) and "VEXAL_API" in m.group(3) and re.search(rf"\b{m.group(2).strip()}\s*\(", m.group(3))
    }
    headers = sorted(KERNELS.glob(pattern))
    assert headers, pattern
    names = set()
    for h in headers:
        body = DEFINE.sub(" ", texts[h])
        names |= set(API.findall(body))
        for macro in wrappers:
            names |= set(re.findall(rf"\b{macro}\s*\(\s*(\w+)\s*\)", body))
    return names


def dynamic_exports(path):
    if not shutil.which("nm"):
        pytest.skip("nm is needed to read the libraries")
    out = subprocess.run(["nm", "-D", "--defined-only", path], capture_output=True, text=True, check=True).stdout
    return {line.split()[-1].split("@")[0] for line in out.splitlines() if line.strip()}


@pytest.fixture(scope="module")
def exports():
    return {name: dynamic_exports(mod.__file__) for name, mod in MODULES.items()}


def test_each_library_exports_what_the_readme_lists(exports):
    problems = []
    for name, (globs, names) in readme_rules().items():
        want = names | {f for g in globs for f in declarations(g)}
        got = exports[name]
        if got - want:
            problems.append(f"{name} exports names the README does not list: {sorted(got - want)}")
        if want - got:
            problems.append(f"{name} does not export: {sorted(want - got)}")
    assert not problems, "\n".join(problems)


def declared_names():
    """Every function the modules of tests/native declare: the keys of their
    signature tables ({name: (restype, argtypes)}), the functions of the
    namespaces they bind, and in a module with a step-function prototype
    (STEP_FN) the names of its tables of step addresses ({name: address})."""
    names = set()
    for info in pkgutil.iter_modules(native.__path__):
        module = importlib.import_module(f"native.{info.name}")
        step_fn = getattr(module, "STEP_FN", None)
        steps = isinstance(step_fn, type) and issubclass(step_fn, ctypes._CFuncPtr)
        for value in vars(module).values():
            if isinstance(value, dict):
                for k, v in value.items():
                    if isinstance(k, str) and (
                        (isinstance(v, tuple) and len(v) == 2 and isinstance(v[1], list)) or (steps and type(v) is int)
                    ):
                        names.add(k)
            elif isinstance(value, types.SimpleNamespace):
                names |= {
                    fn.__name__ for fn in vars(value).values() if isinstance(fn, ctypes._CFuncPtr) and fn.argtypes
                }
    return names


def test_every_exported_kernel_is_declared_in_native(exports):
    declared = declared_names()
    missing = [
        f"{name}: {n}" for name, got in exports.items() for n in sorted(got - declared) if not n.startswith("PyInit_")
    ]
    assert not missing, "no ctypes declaration under tests/native:\n" + "\n".join(missing)


def test_the_halt_lock_is_local_to_arenas(exports):
    """The runner's named critical section keeps its one lock, defined in
    _arenas (unstripped in the development build) and not exported."""
    tag = f"cp{sys.version_info.major}{sys.version_info.minor}-"
    built = sorted((ROOT / "build").glob(f"{tag}*/_arenas*.so"))
    if not built:
        pytest.skip("no development build directory beside the tests (a plain install)")
    lock = ".gomp_critical_user_vexal_mc_halt"
    symbols = subprocess.run(["nm", built[-1]], capture_output=True, text=True, check=True).stdout.split("\n")
    kinds = [line.split()[1] for line in symbols if line.endswith(" " + lock)]
    assert kinds == ["b"], kinds
    assert not any(lock in names for names in exports.values())
