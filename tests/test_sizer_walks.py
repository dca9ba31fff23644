"""Every arena sizer of the Monte Carlo steps and the diagnostics against its
closed-form count, over a grid of dimensions that includes 0, negative and
huge values. The sizers walk the same layout functions that carve the arenas;
their counts are the polynomials below in wrapping 64-bit arithmetic (the
value modulo 2**64), so that even an impossible dimension gives a defined,
if meaningless, count."""

import itertools

import pytest

from native import diag, mc, mc_filter, mc_regression, transforms

# i64 arguments: small, negative, and beyond 32 and 62 bits.
I64_VALUES = (0, 1, 2, 5, -1, -3, 2**31 + 1, 2**40 - 7, 2**62 + 3, 2**63 - 1, -(2**63), -(2**62) - 5)
# int flags (intercept, return_shocks): any non-zero value counts as set.
INT_VALUES = (0, 1, -1, 2**31 - 1, -(2**31))


def wrap(v):
    """v modulo 2**64 as a signed 64-bit value."""
    return (v + 2**63) % 2**64 - 2**63


def c_div(a, b):
    """C's integer division, truncating toward zero."""
    q = abs(a) // abs(b)
    return q if (a < 0) == (b < 0) else -q


def grid(kinds):
    """All argument tuples for the kinds ('i' an i64, 'c' an int flag); fewer
    values per argument as the arity grows, so that each table stays small."""
    per = {1: 12, 2: 12, 3: 12, 4: 8, 5: 6, 6: 5}[len(kinds)]
    pools = [I64_VALUES[:per] if k == "i" else INT_VALUES for k in kinds]
    # Keep the most telling values (0, negative, the largest) in every pool.
    pools = [sorted(set(p) | ({0, -1, 2**63 - 1, -(2**63)} if k == "i" else set())) for p, k in zip(pools, kinds)]
    return list(itertools.product(*pools))


def off(intercept, p):
    return 1 if intercept != 0 and p >= 1 else 0


def knots(max_iter):
    return max_iter + 1 if max_iter > 0 else 1


def rows(n_alpha):
    return n_alpha if n_alpha > 0 else 0


def wald_v(q):
    return c_div(wrap(q * (q + 1)), 2)


def lb(n, L):
    nn, ll, n1 = max(n, 0), max(L, 0), n - 1 if n > 1 else 0
    return nn + min(ll, n1) + 1


# (sizer, argument kinds, closed form giving (n_float, n_int) or a plain count)
R, T_, D, F = mc_regression.lib, transforms.lib, diag.lib, mc_filter.lib
SIZERS = {
    "mc_ols": (R.vexal_mc_ols_work_arena_size, "ii", lambda n, p: ((p + 1) * (n + 2 * p), 0)),
    "mc_ridge": (R.vexal_mc_ridge_work_arena_size, "ii", lambda n, p: (n + n * p + p * (3 * p + 2), 0)),
    "mc_ridge_gs": (R.vexal_mc_ridge_gs_work_arena_size, "ii", lambda n, p: ((p + 1) * (n + 3 * p), 0)),
    "mc_lasso": (R.vexal_mc_lasso_work_arena_size, "ii", lambda n, p: ((p + 1) * (n + 2 * p), 0)),
    "mc_lasso_gs": (
        R.vexal_mc_lasso_gs_work_arena_size,
        "iicii",
        lambda n, p, ic, na, mi: (
            n
            + n * p
            + 2 * p * p
            + p
            + (p - off(ic, p)) * (rows(na) + p - off(ic, p) + 8)
            + (p - off(ic, p) + 1) * knots(mi),
            0,
        ),
    ),
    "mc_elastic_net": (R.vexal_mc_elastic_net_work_arena_size, "ii", lambda n, p: ((p + 1) * (n + 2 * p), 0)),
    "mc_elastic_net_gs": (
        R.vexal_mc_elastic_net_gs_work_arena_size,
        "iici",
        lambda n, p, ic, na: (
            n + n * p + p * (2 * p + 3) + (p - off(ic, p)) * (3 * (p - off(ic, p)) + rows(na) + 1),
            rows(na),
        ),
    ),
    "standardize": (T_.vexal_standardize_ax0_arena_size, "ii", lambda n, p: ((n + 2) * p, 0)),
    "log": (T_.vexal_log_arena_size, "ii", lambda n, p: (n * p, 0)),
    "log_diff": (T_.vexal_log_diff_arena_size, "ii", lambda n, p: ((n + 1) * p, 0)),
    "diff": (T_.vexal_diff_arena_size, "iii", lambda n, p, o: ((n + o) * p, 0)),
    "rolling_mean": (T_.vexal_rolling_mean_arena_size, "iii", lambda n, p, w: ((n + 1) * p, 0)),
    "rolling_var": (T_.vexal_rolling_var_arena_size, "iii", lambda n, p, w: ((n + 2) * p, 0)),
    "rolling_std": (T_.vexal_rolling_std_arena_size, "iii", lambda n, p, w: ((n + 2) * p, 0)),
    "order1": (mc.lib.vexal_simulate_order1_arena_size, "iiii", lambda n, k, T, npar: n * (n + k) + n + k * T + npar),
    "order2": (
        mc.lib.vexal_simulate_order2_arena_size,
        "iiiii",
        lambda nx, nv, ne, T, npar: nx * (nx * nv + ne + 5 + nx + nv) + 2 * nv + ne * T + npar,
    ),
    "filter_linear_in": (
        F.vexal_filter_linear_input_arena_size,
        "iiii",
        lambda n, m, k, T: n * (2 * n + m + k) + n + k * k + m * (m + T) + m,
    ),
    "filter_linear_out": (
        F.vexal_filter_linear_output_arena_size,
        "iiiic",
        lambda n, m, k, T, rs: 2 * T * n + 2 * T * n * n + 4 * T * m + T * m * m + (T * k if rs else 0) + 1,
    ),
    "filter_extended_in": (
        F.vexal_filter_extended_input_arena_size,
        "iiiii",
        lambda n, m, k, T, npar: 2 * n * n + n * k + npar + k * k + m * m + T * m + n,
    ),
    "filter_extended_out": (
        F.vexal_filter_extended_output_arena_size,
        "iiiic",
        lambda n, m, k, T, rs: 2 * T * n + 2 * T * n * n + 4 * T * m + T * m * m + (T * k if rs else 0) + 1,
    ),
    "filter_unscented_in": (
        F.vexal_filter_unscented_input_arena_size,
        "iiiiii",
        lambda ns, nc, ne, no, T, npar: (
            ns**3 + nc * ns * ns + 5 * ns * ns + nc * ns + ne * ns + 4 * ns + 2 * nc + ne * ne + no * no + T * no + npar
        ),
    ),
    "filter_unscented_out": (
        F.vexal_filter_unscented_output_arena_size,
        "iiii",
        lambda ns, nc, no, T: 2 * T * (ns + nc) + 8 * T * ns * ns + 4 * T * no + T * no * no + 1 + 4 * T * ns,
    ),
    "bg": (D.vexal_bg_arena_size, "iii", lambda n, K, lags: ((K + lags + 1) * (n + 2 * lags + 2 * K + 4), 0)),
    "bp": (D.vexal_bp_arena_size, "ii", lambda n, p: (n + 2 * (p + p * p), 0)),
    "chow": (D.vexal_chow_arena_size, "i", lambda p: (2 * (p + p * p), 0)),
    "cusum": (D.vexal_cusum_arena_size, "ii", lambda T, p: (2 * T + p * (5 * p + 3), 0)),
    "cusumsq": (D.vexal_cusumsq_arena_size, "ii", lambda T, p: (T + p * (3 * p + 2), 0)),
    "lb": (D.vexal_lb_arena_size, "ii", lambda n, L: (lb(n, L), 0)),
    "wald_mean": (D.vexal_wald_mean_hac_arena_size, "ii", lambda n, q: (q * (n + 3 * q + 4), q)),
    "wald_covariance": (
        D.vexal_wald_covariance_hac_arena_size,
        "ii",
        lambda n, q: (n * (q + wald_v(q)) + wald_v(q) * (3 * wald_v(q) + 5), wald_v(q)),
    ),
    "wald_second_moment": (
        D.vexal_wald_second_moment_hac_arena_size,
        "ii",
        lambda n, q: (wald_v(q) * (3 * wald_v(q) + n + 5), wald_v(q)),
    ),
}


@pytest.mark.parametrize("name", SIZERS)
def test_sizer_matches_its_closed_form_over_the_grid(name):
    fn, kinds, formula = SIZERS[name]
    wrong = []
    for args in grid(kinds):
        got = fn(*args)
        want = formula(*args)
        if isinstance(want, tuple):
            got, want = (got.n_float, got.n_int), tuple(wrap(v) for v in want)
        else:
            want = wrap(want)
        if got != want:
            wrong.append((args, got, want))
    assert not wrong, f"{len(wrong)} mismatches, first {wrong[:3]}"
