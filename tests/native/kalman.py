"""Kalman filter records, sizers, the linear filter and its building blocks
(exported from _kalman and _arenas)."""

import ctypes

import numpy as np

from . import F64P, bind, c_int, f64, i64, vp


class arena_size(ctypes.Structure):
    _fields_ = [("n_float", i64), ("n_int", i64)]


class kf_inputs(ctypes.Structure):
    _fields_ = [
        ("n", i64),
        ("m", i64),
        ("k", i64),
        ("T", i64),
        ("A", vp),
        ("B", vp),
        ("C", vp),
        ("d", vp),
        ("Q", vp),
        ("R", vp),
        ("y", vp),
        ("x0", vp),
        ("P0", vp),
        ("symmetrize", c_int),
        ("jitter", f64),
        ("return_shocks", c_int),
        ("store_history", c_int),
    ]


class kf_outputs(ctypes.Structure):
    _fields_ = [
        (name, vp)
        for name in (
            "x_pred",
            "x_filt",
            "P_pred",
            "P_filt",
            "y_pred",
            "y_filt",
            "innov",
            "std_innov",
            "S",
            "eps_hat",
            "loglik",
        )
    ]


meas_fn = ctypes.CFUNCTYPE(None, vp, vp, vp)


class ekf_inputs(ctypes.Structure):
    _fields_ = [
        ("meas", vp),
        ("jac", vp),
        ("A", vp),
        ("B", vp),
        ("calib_params", vp),
        ("Q", vp),
        ("R", vp),
        ("y", vp),
        ("x0", vp),
        ("P0", vp),
        ("T", i64),
        ("n", i64),
        ("m", i64),
        ("k", i64),
        ("n_par", i64),
        ("jitter", f64),
        ("symmetrize", c_int),
        ("compute_y_filt", c_int),
        ("return_shocks", c_int),
        ("store_history", c_int),
    ]


ekf_outputs = kf_outputs


class ukf_inputs(ctypes.Structure):
    _fields_ = (
        [
            (name, vp)
            for name in (
                "meas",
                "hx",
                "gx",
                "bx",
                "hxx",
                "gxx",
                "hss",
                "gss",
                "steady_state",
                "params",
                "Q",
                "R",
                "obs",
                "z0",
                "P0",
            )
        ]
        + [(name, i64) for name in ("T", "n_state", "n_ctrl", "n_exog", "n_obs", "n_params")]
        + [(name, f64) for name in ("alpha", "beta", "kappa", "jitter")]
        + [("symmetrize", c_int), ("store_history", c_int)]
    )


# The histories of the unscented filter, in the order of its outputs record and
# of ukf_hot_loop's result.
UKF_HISTORIES = (
    "x1_pred", "x2_pred", "x1_filt", "x2_filt", "x_pred", "x_filt",
    "P_pred", "P_filt", "y_pred", "y_filt", "innov", "std_innov", "S",
)  # fmt: skip


class ukf_outputs(ctypes.Structure):
    _fields_ = [(name, vp) for name in UKF_HISTORIES + ("loglik",)]


def linear_args(mod, T=None, y=None):
    """kalman_hot_loop's arguments T .. P0 for a model held as a dict of its
    arrays; T defaults to the rows of mod["y"], y to mod["y"]."""
    (n, k), m = np.shape(mod["B"]), np.shape(mod["C"])[0]
    T = np.shape(mod["y"])[0] if T is None else T
    y = mod["y"] if y is None else y
    return (T, (n, m, k), mod["A"], mod["B"], mod["C"], mod["d"], mod["Q"], mod["R"], y, mod["x0"], mod["P0"])


def ekf_args(mod, meas, jac, params):
    """ekf_hot_loop's arguments meas .. P0 for the same model dict."""
    return (meas, jac, mod["A"], mod["B"], params, mod["Q"], mod["R"], mod["y"], mod["x0"], mod["P0"])


SIGNATURES = {
    "kf_arena_size": (arena_size, [i64, i64, i64]),
    "ekf_arena_size": (arena_size, [i64, i64, i64]),
    "ukf_arena_size": (arena_size, [i64, i64, i64, i64]),
    "kf_hot_loop": (c_int, [ctypes.POINTER(kf_inputs), F64P, ctypes.POINTER(kf_outputs)]),
    "ekf_hot_loop": (c_int, [ctypes.POINTER(ekf_inputs), F64P, ctypes.POINTER(ekf_outputs)]),
    "ukf_hot_loop": (i64, [ctypes.POINTER(ukf_inputs), F64P, ctypes.POINTER(ukf_outputs)]),
    "kf_row_minus_vec": (None, [F64P, i64, F64P, F64P, i64]),
    "kf_chol_solve_row": (None, [F64P, F64P, i64, F64P, F64P, F64P, i64]),
    "kf_predict_cov": (None, [F64P, F64P, F64P, F64P, F64P, i64]),
    "kf_measurement_cov": (None, [F64P, F64P, F64P, F64P, F64P, i64, i64]),
    "kf_pc_t": (None, [F64P, F64P, F64P, i64, i64]),
    "kf_gain_from_pc_t": (None, [F64P, F64P, F64P, F64P, F64P, i64, i64]),
    "kf_state_update": (None, [F64P, F64P, F64P, F64P, i64, i64]),
    "kf_identity_minus": (None, [F64P, F64P, i64]),
    "kf_joseph_cov": (None, [F64P, F64P, F64P, F64P, F64P, F64P, F64P, F64P, F64P, i64, i64]),
    "kf_build_bqbt": (None, [F64P, F64P, F64P, F64P, i64, i64]),
    "kf_build_shock_projection": (None, [F64P, F64P, F64P, F64P, F64P, i64, i64, i64]),
}


def bound(libname):
    return bind(SIGNATURES, libname)


lib = bound("kalman")


# Call log of the measurement fixtures (tests/fixtures/kalman_meas.cpp).
MEAS_LOG_SIGNATURES = {
    "kalman_meas_log_reset": (None, []),
    "kalman_meas_calls": (i64, []),
    "kalman_jac_calls": (i64, []),
    "kalman_meas_log_len": (i64, []),
    "kalman_meas_log_kind": (c_int, [i64]),
    "kalman_meas_log_x0": (f64, [i64]),
    "kalman_meas_log_params": (vp, [i64]),
}

meas_log = bind(MEAS_LOG_SIGNATURES, "fixtures")
