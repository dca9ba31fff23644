"""Regression solvers: OLS, ridge and its grid, lasso, LARS-lasso, elastic net
(exported from _arenas)."""

from . import F64P, I64P, bind, f64, i64

SIGNATURES = {
    "vexal_ols_chol_solve": (None, [F64P, F64P, i64, i64, F64P, F64P, I64P, F64P, F64P]),
    "vexal_chol_solve_L2": (None, [F64P, F64P, i64, i64, f64, i64, F64P, F64P, F64P, I64P, F64P, F64P, F64P, F64P]),
    "vexal_ridge_grid_search": (
        None,
        [F64P, F64P, i64, i64, F64P, i64, i64, i64, F64P, F64P, F64P, I64P, F64P, F64P, F64P, F64P, F64P, F64P],
    ),
    "vexal_lasso_gram_cd": (i64, [F64P, F64P, i64, f64, i64, f64, F64P, F64P]),
    "vexal_lars_lasso_gram": (i64, [F64P, F64P, i64, i64, f64, F64P, F64P, I64P, F64P]),
    "vexal_lasso_path_eval": (None, [F64P, F64P, i64, i64, F64P, i64, F64P]),
    "vexal_en_gram_cd": (i64, [F64P, F64P, i64, f64, f64, F64P, i64, f64, F64P, F64P]),
    "vexal_en_gram_cd_path": (None, [F64P, F64P, i64, F64P, i64, f64, i64, f64, F64P, I64P, F64P, F64P]),
    "vexal_en_active_dof": (f64, [F64P, F64P, i64, f64, i64, f64, F64P]),
}

lib = bind(SIGNATURES, "arenas")

# ---- call helpers: fresh outputs, scratch filled with NaN (it may hold anything) ----
import numpy as np  # noqa: E402

REGRESSION_OK, REGRESSION_RANK_DEFICIENT, REGRESSION_NON_CONVERGENT = 0, -1, -2
REGRESSION_CRIT_AIC, REGRESSION_CRIT_BIC, REGRESSION_CRIT_LOSS = 1, 2, 3


def _c(a):
    return np.ascontiguousarray(a, dtype=np.float64)


def _scratch(*shape):
    return np.full(shape, np.nan)


def ols(X, y):
    X, y = _c(X), _c(y)
    n, p = X.shape
    coef, L, G, g = _scratch(p), _scratch(p, p), _scratch(p, p), _scratch(p)
    st = np.zeros(1, np.int64)
    lib.vexal_ols_chol_solve(X, y, n, p, coef, L, st, G, g)
    return dict(coef=coef, status=int(st[0]), L=L, G=G, g=g)


def ridge(X, y, alpha, intercept=0, coef=None):
    X, y = _c(X), _c(y)
    n, p = X.shape
    coef = _scratch(p) if coef is None else coef
    L, G, Gu, g, col = _scratch(p, p), _scratch(p, p), _scratch(p, p), _scratch(p), _scratch(p)
    dof, st = _scratch(1), np.zeros(1, np.int64)
    lib.vexal_chol_solve_L2(X, y, n, p, alpha, intercept, coef, L, dof, st, G, Gu, g, col)
    return dict(coef=coef, dof=float(dof[0]), status=int(st[0]), L=L, G=G, G_unpen=Gu, g=g)


def ridge_grid(X, y, alphas, criterion, intercept=0, sentinel=-7.0):
    """Outputs start at `sentinel` (status at -7), so untouched ones show."""
    X, y, alphas = _c(X), _c(y), _c(alphas)
    n, p = X.shape
    out_alpha, out_obj = np.full(1, sentinel), np.full(1, sentinel)
    out_coef, out_status = np.full(p, sentinel), np.full(1, -7, np.int64)
    G_base, G, g, L = _scratch(p, p), _scratch(p, p), _scratch(p), _scratch(p, p)
    coef, col = _scratch(p), _scratch(p)
    lib.vexal_ridge_grid_search(
        X,
        y,
        n,
        p,
        alphas,
        alphas.size,
        criterion,
        intercept,
        out_alpha,
        out_coef,
        out_obj,
        out_status,
        G_base,
        G,
        g,
        L,
        coef,
        col,
    )
    return dict(
        alpha=float(out_alpha[0]),
        coef=out_coef,
        obj=float(out_obj[0]),
        status=int(out_status[0]),
        G_base=G_base,
        G=G,
        g=g,
        L=L,
        last_coef=coef,
    )


def lasso_cd(G, g, alpha, max_iter=10000, tol=1e-12):
    G, g = _c(G), _c(g)
    k = g.size
    coef, Gcoef = _scratch(k), _scratch(k)
    st = lib.vexal_lasso_gram_cd(G, g, k, alpha, max_iter, tol, coef, Gcoef)
    return int(st), coef, Gcoef


def lars(G, c, max_iter=100, tol=1e-10, sentinel=-7.0):
    """Status, knots' lam and beta rows, and the whole (sentinel-filled) buffers."""
    G, c = _c(G), _c(c)
    k = c.size
    lam = np.full(max(max_iter, 0) + 1, sentinel)
    B = np.full((max(max_iter, 0) + 1, k), sentinel)
    nk = np.full(1, -7, np.int64)
    work = _scratch(k * k + 8 * k)
    st = lib.vexal_lars_lasso_gram(G, c, k, max_iter, tol, lam, B, nk, work)
    m = int(nk[0])
    return dict(status=int(st), n_knots=m, lam=lam[:m], beta=B[:m], lam_buf=lam, beta_buf=B)


def path_eval(lam_path, beta_path, lam_grid):
    lam_path, beta_path, lam_grid = _c(lam_path), _c(beta_path), _c(lam_grid)
    n_knots, k = beta_path.shape
    out = _scratch(lam_grid.size, k)
    lib.vexal_lasso_path_eval(lam_path, beta_path, n_knots, k, lam_grid, lam_grid.size, out)
    return out


def en_cd(G, g, a1, a2, beta0=None, max_iter=10000, tol=1e-12):
    G, g = _c(G), _c(g)
    k = g.size
    beta0 = np.zeros(k) if beta0 is None else _c(beta0)
    coef, Gcoef = _scratch(k), _scratch(k)
    st = lib.vexal_en_gram_cd(G, g, k, a1, a2, beta0, max_iter, tol, coef, Gcoef)
    return int(st), coef, Gcoef


def en_path(G, g, alpha_grid, l1_ratio, max_iter=10000, tol=1e-12):
    G, g, alpha_grid = _c(G), _c(g), _c(alpha_grid)
    k = g.size
    coefs, statuses = _scratch(alpha_grid.size, k), np.full(alpha_grid.size, -7, np.int64)
    lib.vexal_en_gram_cd_path(
        G, g, k, alpha_grid, alpha_grid.size, l1_ratio, max_iter, tol, coefs, statuses, _scratch(k), _scratch(k)
    )
    return coefs, statuses


def en_dof(G, beta, alpha_l2, intercept, atol):
    G, beta = _c(G), _c(beta)
    k = beta.size
    return lib.vexal_en_active_dof(G, beta, k, alpha_l2, intercept, atol, _scratch(3 * k * k + k))
