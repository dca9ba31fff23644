"""Optimisers: the _optim extension module."""
