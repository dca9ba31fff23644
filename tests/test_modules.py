"""Module conventions shared by the three extension modules."""
import importlib
import subprocess
import sys
import textwrap

import pytest

MODULES = {
    "_kalman": "Vantorelimax._ckernels.kalman._kalman",
    "_optim": "Vantorelimax._ckernels.optim._optim",
    "_arenas": "Vantorelimax._ckernels.monte_carlo._arenas",
}


@pytest.mark.parametrize("qualname", MODULES.values())
def test_top_level(qualname):
    mod = importlib.import_module(qualname)
    assert mod.__name__ == qualname
    assert mod.__test__ == {}
    assert mod.np is importlib.import_module("numpy")
    assert mod.__doc__
    if qualname.endswith("_arenas"):
        assert mod.os is importlib.import_module("os")
