"""Compiled kernels and the extension modules that expose them."""
