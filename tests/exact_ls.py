"""Exact least squares on float64 data. Every double is a rational number, so
the normal equations of the data as given, and their solution, are formed
here without rounding (fractions): the reference for fits on data in badly
scaled units or on a level, where a float64 reference would carry the very
rounding under test. Meant for small designs (a few columns, a few hundred
rows)."""

from fractions import Fraction

import numpy as np


def _fr(a):
    return [Fraction(float(v)) for v in np.ravel(a)]


def _columns(X):
    X = np.atleast_2d(np.asarray(X, np.float64))
    return [_fr(X[:, j]) for j in range(X.shape[1])]


def _dot(a, b):
    return sum((u * v for u, v in zip(a, b)), Fraction(0))


def normal_equations(X, y):
    """X'X and X'y as fractions."""
    cols = _columns(X)
    fy = _fr(y)
    p = len(cols)
    G = [[None] * p for _ in range(p)]
    for i in range(p):
        for j in range(i + 1):
            G[i][j] = G[j][i] = _dot(cols[i], cols[j])
    return G, [_dot(c, fy) for c in cols]


def solve(A, b):
    """The solution of A x = b (fractions), or None when A is singular."""
    p = len(b)
    M = [list(row) + [b[i]] for i, row in enumerate(A)]
    for k in range(p):
        piv = next((i for i in range(k, p) if M[i][k] != 0), None)
        if piv is None:
            return None
        M[k], M[piv] = M[piv], M[k]
        for i in range(k + 1, p):
            f = M[i][k] / M[k][k]
            if f:
                M[i] = [u - f * v for u, v in zip(M[i], M[k])]
    x = [Fraction(0)] * p
    for k in range(p - 1, -1, -1):
        x[k] = (M[k][p] - _dot(M[k][k + 1 : p], x[k + 1 :])) / M[k][k]
    return x


def ols(X, y):
    """Exact OLS of the data: coefficients, residual sum of squares and the
    diagonal of (X'X)^-1 (floats), or None for a singular X'X."""
    G, g = normal_equations(X, y)
    p = len(g)
    coef = solve(G, g)
    if coef is None:
        return None
    cols, fy = _columns(X), _fr(y)
    fitted = [sum((c[t] * b for c, b in zip(cols, coef)), Fraction(0)) for t in range(len(fy))]
    rss = sum(((u - v) ** 2 for u, v in zip(fy, fitted)), Fraction(0))
    inv_diag = [solve(G, [Fraction(int(i == k)) for i in range(p)])[k] for k in range(p)]
    return dict(
        coef=np.array([float(b) for b in coef]), rss=float(rss), inv_diag=np.array([float(v) for v in inv_diag])
    )


def ridge(X, y, alpha, intercept=0, with_dof=True):
    """Exact solution of (X'X/n + alpha D) coef = X'y/n (D the identity, D_00 = 0
    with an intercept) and its effective degrees of freedom (with_dof), or None
    where the penalised matrix is singular."""
    G, g = normal_equations(X, y)
    n, p = len(_fr(y)), len(g)
    a = Fraction(float(alpha))
    Gn = [[v / n for v in row] for row in G]
    M = [[v + (a if i == j and (i > 0 or not intercept) else 0) for j, v in enumerate(row)] for i, row in enumerate(Gn)]
    coef = solve(M, [v / n for v in g])
    if coef is None:
        return None
    out = dict(coef=np.array([float(b) for b in coef]))
    if with_dof:
        out["dof"] = float(sum(solve(M, [Gn[i][k] for i in range(p)])[k] for k in range(p)))
    return out
