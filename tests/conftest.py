"""Test-session setup shared by every module."""

import os

import numpy as np
import pytest

# Tests that run a script in a fresh interpreter (crash cases, instruction-set
# levels) import the helpers beside this file; put its folder on the child's
# path, so the suite runs the same from the repository root and from here.
_HERE = os.path.dirname(os.path.abspath(__file__))
os.environ["PYTHONPATH"] = os.pathsep.join(p for p in (_HERE, os.environ.get("PYTHONPATH")) if p)


@pytest.fixture
def rng(request):
    """A generator of the test's own, seeded by its module's SEED: the data a test
    draws does not depend on which tests ran before it."""
    return np.random.default_rng(request.module.SEED)
