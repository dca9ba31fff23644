"""Test-session setup shared by every module."""
import os

# Tests that run a script in a fresh interpreter (crash cases, instruction-set
# levels) import the helpers beside this file; put its folder on the child's
# path, so the suite runs the same from the repository root and from here.
_HERE = os.path.dirname(os.path.abspath(__file__))
os.environ["PYTHONPATH"] = os.pathsep.join(p for p in (_HERE, os.environ.get("PYTHONPATH")) if p)
