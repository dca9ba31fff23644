"""Kalman filters: the _kalman extension module."""
