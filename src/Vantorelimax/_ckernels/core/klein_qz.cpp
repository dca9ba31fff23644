// Klein's method: the ordered complex QZ through the caller's ZGGES, then the
// transition and policy from the stable block of the Schur form.
//
// Units. A change of units of the model's variables and equations turns the
// pencil (s, t) into (R.s.C, R.t.C) with R, C diagonal. QZ is backward stable
// only normwise, so with one variable and its equation in units 1e8 apart its
// rounding swamps the small entries of the pencil and the stable subspace
// comes out wrong (ZGGES balances by permutation only). klein_qz therefore
// hands ZGGES the pencil equilibrated by powers of two, (Dr.s.Dc, Dr.t.Dc),
// and returns the Schur vectors of the original variables, Dc.Z: since
// s = (Dr^-1.Q).S.(Dc.Z)^-1 and likewise t, the leading columns of Dc.Z span
// the original pencil's stable deflating subspace, and klein_postproc reads
// the original's transition and policy from them. S and T are those of the
// equilibrated pencil; their diagonals give the same roots.
//
// The equilibration is the least-squares balance of the logarithms of the
// sizes max(|s_ij|, |t_ij|) of the nonzero positions (as LAPACK's ggbal
// scaling balances the entries), by row and column sweeps, rounded to powers
// of two. It is computed from a canonical form of the pencil: the exponents
// are first normalised along a spanning tree of the sparsity pattern chosen
// from the pattern alone, which takes every power-of-two change of units of
// the pencil to the same bits. So a power-of-two change of units hands ZGGES
// the same pencil, to the bit, and the solution changes only by the exact
// transformation.
//
// Before the vectors are mapped back, the stable block is checked against the
// equilibrated pencil it came from: s.Z1.S11^-1.T11 = t.Z1 (the stable
// solution's a.[P; F.P] = b.[I; F]) to 256.n.eps of the size of its terms, a
// thousand times what the reference ZGGES leaves. A Schur form that does not
// solve the pencil, as a QZ that is backward stable only in other units would
// give, is refused (-2).
//
// klein_postproc reads p and f from Z11 and Z21 with every row scaled by a
// power of two (undone exactly on p and f), so that a variable's units, which
// scale its row of z, change neither the blocks it inverts nor the rounding;
// and it calls a root infinite relative to the size of s's terms.
#include "core/klein_qz.h"

#include <climits>
#include <cmath>
#include <cstring>
#include <initializer_list>

#include "_common/vexal_linalg.h"
#include "_common/vexal_scratch.hpp"
#include "_common/vexal_simd.hpp"

namespace {

// Selects |beta/alpha| < 1, i.e. the stable roots t_kk/s_kk; ties and NaN are not selected.
int klein_ouc(const c128 *alpha, const c128 *beta) {
    const f64 aa = alpha->re * alpha->re + alpha->im * alpha->im;
    const f64 bb = beta->re * beta->re + beta->im * beta->im;
    return aa > bb ? 1 : 0;
}

// |re| + |im|: a size that a power of two scales exactly.
inline f64 mag1(c128 x) { return std::fabs(x.re) + std::fabs(x.im); }

// x > 0 finite as 2^e.(1 + m), m in [0, 1), read from the bits: e moves by k
// and m stays when x is multiplied by 2^k. e + m is log2(x) to within 0.09.
inline i64 expo(f64 x, f64 *m) {
    const bool sub = x < 2.2250738585072014e-308;  // subnormal: lift by 2^64 (exact)
    x = sub ? x * 18446744073709551616.0 : x;
    u64 u;
    std::memcpy(&u, &x, sizeof u);
    if (m) {  // (1 + m) has the mantissa of x and exponent 0
        const u64 one = (u & ((u64(1) << 52) - 1)) | (u64(1023) << 52);
        f64 y;
        std::memcpy(&y, &one, sizeof y);
        *m = y - 1.0;
    }
    return (i64)(u >> 52) - 1023 - (sub ? 64 : 0);
}

// 2^e for |e| <= 1022, built from its bits.
inline f64 pow2(i64 e) {
    const u64 u = (u64)(e + 1023) << 52;
    f64 x;
    std::memcpy(&x, &u, sizeof x);
    return x;
}

// x.2^e, exactly where the result is representable.
inline f64 scale2(f64 x, i64 e) {
    if (e >= -1022 && e <= 1023) return x * pow2(e);
    return std::ldexp(x, (int)(e > 4096 ? 4096 : (e < -4096 ? -4096 : e)));
}

constexpr f64 kUnset = 1e300;  // a row or column the walk has not reached

// Work of equilibrate: ex, frac, W, L (n^2 doubles), r, c, lr, lc, nr, nc, acc
// (n doubles), rho, dlt (n doubles) and queue (2n integers).
struct equil_work {
    f64 *ex, *frac, *W, *L, *r, *c, *lr, *lc, *nr, *nc, *acc, *rho, *dlt;
    i64 *queue;
};

// Column j of L (log2 of the sizes in the canonical form, 0 where zero):
// L_i = W_i.(ex_i + rho_i + dlt + frac_i); adds it to the row sums lr and the
// counts W to nr, and gives the column's sums.
__attribute__((noinline)) void log_column(
    const f64 *VEXAL_RESTRICT ex, const f64 *VEXAL_RESTRICT frac, const f64 *VEXAL_RESTRICT W,
    const f64 *VEXAL_RESTRICT rho, f64 dlt, i64 n, f64 *VEXAL_RESTRICT L, f64 *VEXAL_RESTRICT lr,
    f64 *VEXAL_RESTRICT nr, f64 *VEXAL_RESTRICT lc, f64 *VEXAL_RESTRICT nc) {
    f64 lsum = 0.0, wsum = 0.0;
    for (i64 i = 0; i < n; ++i) {
        const f64 l = W[i] * (((ex[i] + rho[i]) + dlt) + frac[i]);
        L[i] = l;
        lr[i] += l;
        nr[i] += W[i];
        lsum += l;
        wsum += W[i];
    }
    *lc = lsum;
    *nc = wsum;
}

// Row and column exponents rs, cs (n each) that equilibrate the pencil (s, t),
// column-major n x n: entry (i, j) is to be multiplied by 2^(rs_i + cs_j). The
// size of position (i, j) is max(|s_ij|, |t_ij|) (|re| + |im|). Leaves
// rs = cs = 0 where the equilibrated pencil would leave the range of doubles.
// Exponents are carried as doubles (integers, exact).
void equilibrate(const c128 *s, const c128 *t, i64 n, const equil_work &w, i64 *rs, i64 *cs) {
    const i64 nn = n * n;
    f64 *ex = w.ex, *frac = w.frac, *W = w.W, *L = w.L, *r = w.r, *c = w.c, *lr = w.lr;
    f64 *lc = w.lc, *nr = w.nr, *nc = w.nc, *rho = w.rho, *dlt = w.dlt;
    i64 *queue = w.queue;
    for (i64 i = 0; i < n; ++i) rs[i] = cs[i] = 0;
    // Each position's size as 2^ex.(1 + frac) and its indicator W (1 nonzero).
    f64 any = 0.0;
    for (i64 q = 0; q < nn; ++q) {
        const f64 a = mag1(s[q]), b = mag1(t[q]), x = a > b ? a : b;
        f64 m;
        ex[q] = (f64)expo(x, &m);
        frac[q] = m;
        W[q] = x > 0.0 ? 1.0 : 0.0;
        any += W[q];
    }
    if (any == 0.0) return;  // a zero pencil
    // The canonical form: along a spanning tree of the pattern, found by a
    // breadth-first walk from the lowest unvisited row (then column), in index
    // order, the tree's entries get exponent 0. Rows are nodes 0..n-1, columns
    // n..2n-1.
    for (i64 i = 0; i < n; ++i) rho[i] = dlt[i] = kUnset;
    for (i64 root = 0; root < 2 * n; ++root) {
        f64 &mark = root < n ? rho[root] : dlt[root - n];
        if (mark != kUnset) continue;
        mark = 0.0;
        i64 head = 0, tail = 0;
        queue[tail++] = root;
        while (head < tail) {
            const i64 v = queue[head++];
            if (v < n) {
                for (i64 j = 0; j < n; ++j) {
                    if (W[j * n + v] == 0.0 || dlt[j] != kUnset) continue;
                    dlt[j] = -ex[j * n + v] - rho[v];
                    queue[tail++] = n + j;
                }
            } else {
                const i64 j = v - n;
                for (i64 i = 0; i < n; ++i) {
                    if (W[j * n + i] == 0.0 || rho[i] != kUnset) continue;
                    rho[i] = -ex[j * n + i] - dlt[j];
                    queue[tail++] = i;
                }
            }
        }
    }
    // log2 of the size of every nonzero position in the canonical form, L_ij
    // (0 where zero), and the sums of L and W by row and column.
    for (i64 i = 0; i < n; ++i) lr[i] = nr[i] = r[i] = c[i] = 0.0;
    for (i64 j = 0; j < n; ++j)
        log_column(ex + j * n, frac + j * n, W + j * n, rho, dlt[j], n, L + j * n, lr, nr, lc + j,
                   nc + j);
    // The least-squares balance, min sum (L_ij + r_i + c_j)^2 over the nonzero
    // positions: sweeps of its normal equations, rows then columns, until no
    // exponent moves by 1/8 (they are rounded to integers next). A dense
    // pencil takes two sweeps.
    for (int sweep = 0; sweep < 64; ++sweep) {
        f64 moved = 0.0;
        f64 *acc = w.acc;
        for (i64 i = 0; i < n; ++i) acc[i] = lr[i];
        for (i64 j = 0; j < n; ++j) {
            const f64 cj = c[j];
            const f64 *wj = W + j * n;
            for (i64 i = 0; i < n; ++i) acc[i] += wj[i] * cj;
        }
        for (i64 i = 0; i < n; ++i) {
            const f64 ri = nr[i] > 0.0 ? -acc[i] / nr[i] : 0.0;
            const f64 d = std::fabs(ri - r[i]);
            moved = d > moved ? d : moved;
            r[i] = ri;
        }
        for (i64 j = 0; j < n; ++j) {
            const f64 *wj = W + j * n;
            f64 a = lc[j];
            for (i64 i = 0; i < n; ++i) a += wj[i] * r[i];
            const f64 cj = nc[j] > 0.0 ? -a / nc[j] : 0.0;
            const f64 d = std::fabs(cj - c[j]);
            moved = d > moved ? d : moved;
            c[j] = cj;
        }
        if (!(moved >= 0.125)) break;
    }
    // Round, then move the common constant (rows up, columns down) so that
    // the column exponents centre on 0.
    i64 cmin = INT64_MAX, cmax = INT64_MIN;
    for (i64 j = 0; j < n; ++j) {
        const i64 e = (i64)dlt[j] + (i64)std::floor(c[j] + 0.5);
        cs[j] = e;
        cmin = e < cmin ? e : cmin;
        cmax = e > cmax ? e : cmax;
    }
    const i64 mid = cmin + (cmax - cmin) / 2;
    for (i64 j = 0; j < n; ++j) cs[j] -= mid;
    for (i64 i = 0; i < n; ++i) rs[i] = (i64)rho[i] + (i64)std::floor(r[i] + 0.5) + mid;
    // Every scaled entry and every column factor must stay well inside the
    // range of doubles; otherwise the pencil is left as it is.
    int fits = cmax - cmin <= 2000;
    for (i64 i = 0; i < n; ++i) r[i] = (f64)rs[i];
    for (i64 j = 0; j < n; ++j) {
        const f64 *ej = ex + j * n, *wj = W + j * n, cj = (f64)cs[j];
        f64 out = 0.0;  // positions whose scaled size leaves [2^-1000, 2^1001)
        for (i64 i = 0; i < n; ++i) {
            const f64 f = std::fabs((ej[i] + r[i]) + cj);
            out += f <= 1000.0 ? 0.0 : wj[i];
        }
        fits &= out == 0.0;
    }
    if (!fits)
        for (i64 i = 0; i < n; ++i) rs[i] = cs[i] = 0;
}

// Residual column m of the stable block, X_m - sum_{l<=m} Y_l.L_lm, formed in
// X's place in h (rows m and k + m hold [Re Y_m | Re X_m] and [Im Y_m | Im X_m],
// n each), against ta.sum_l |Z1_l|.|L_lm| + tb.|Z1_m|. 1 when every column is
// within it.
template <int W>
VEXAL_INLINE int residual_within_body(f64 *h, const c128 *lam, const f64 *zn, i64 n, i64 k, f64 ta,
                                      f64 tb) {
    const i64 w2 = 2 * n;
    for (i64 m = 0; m < k; ++m) {
        const c128 *x = lam + m * k;
        f64 *VEXAL_RESTRICT xr = h + m * w2 + n;
        f64 *VEXAL_RESTRICT xi = h + (k + m) * w2 + n;
        f64 size = 0.0;
        for (i64 l = 0; l <= m; ++l) {
            const c128 g = x[l];
            size += zn[l] * mag1(g);
            const f64 *VEXAL_RESTRICT yr = h + l * w2;
            const f64 *VEXAL_RESTRICT yi = h + (k + l) * w2;
            for (i64 i = 0; i < n; ++i) {
                xr[i] -= yr[i] * g.re - yi[i] * g.im;
                xi[i] -= yr[i] * g.im + yi[i] * g.re;
            }
        }
        f64 res = 0.0;
        for (i64 i = 0; i < n; ++i) res += xr[i] * xr[i] + xi[i] * xi[i];
        if (!(std::sqrt(res) <= ta * size + tb * zn[m])) return 0;
    }
    return 1;
}
VEXAL_DISPATCH(int, residual_within, residual_within_body,
               (f64 * h, const c128 *lam, const f64 *zn, i64 n, i64 k, f64 ta, f64 tb),
               (h, lam, zn, n, k, ta, tb))

// The stable block of the ordered Schur form (S, T, Z) of the equilibrated
// pencil (A, B), n x n column-major: with k the leading roots that klein_ouc
// selects, Z1 their columns of Z and L = S11^-1.T11, A.Z1.L = B.Z1, as the
// stable solution a.[P; F.P] = b.[I; F]. True when every column m of the
// residual is within tol of the size of its terms,
//   |B.Z1 - A.Z1.L|_m <= tol.(|A|.sum_l |Z1_l|.|L_lm| + |B|.|Z1_m|)
// (Frobenius norms of A and B, 2-norms of columns), tol = 256.n.eps.
// The pencil comes as G = [A' | B'] (real parts, n x 2n row-major) and gi
// (imaginary parts, null for a real pencil). Work: lam (n^2 c128), zs (2n^2),
// h (4n^2) and hi (4n^2, when gi) doubles, zn (n).
bool stable_block_solves(const f64 *g, const f64 *gi, const c128 *S, const c128 *T, const c128 *Z,
                         i64 n, c128 *lam, f64 *zs, f64 *h, f64 *hi, f64 *zn) {
    i64 k = 0;
    while (k < n && klein_ouc(&S[k * n + k], &T[k * n + k])) ++k;
    if (k == 0) return true;
    // L = S11^-1.T11, upper triangular, k x k column-major, by back substitution.
    for (i64 m = 0; m < k; ++m) {
        c128 *x = lam + m * k;
        for (i64 l = m + 1; l < k; ++l) x[l] = c128_make(0.0, 0.0);
        for (i64 l = m; l >= 0; --l) {
            c128 acc = T[m * n + l];
            for (i64 q = l + 1; q <= m; ++q) acc = c128_sub(acc, c128_mul(S[q * n + l], x[q]));
            x[l] = c128_div(acc, S[l * n + l]);
        }
    }
    // [Re Z1'; Im Z1'] (2k x n) times G: rows m < k hold (A.Re Z1_m)' and
    // (B.Re Z1_m)' side by side, rows k + m the same of Im Z1_m.
    for (i64 m = 0; m < k; ++m) {
        f64 nrm = 0.0;
        for (i64 j = 0; j < n; ++j) {
            const c128 v = Z[m * n + j];
            zs[m * n + j] = v.re;
            zs[(k + m) * n + j] = v.im;
            nrm += c128_abs2(v);
        }
        zn[m] = std::sqrt(nrm);
    }
    const i64 w2 = 2 * n;
    vexal_matmul(zs, g, h, 2 * k, n, w2);
    if (gi) {
        vexal_matmul(zs, gi, hi, 2 * k, n, w2);
        for (i64 m = 0; m < k; ++m) {
            f64 *re = h + m * w2, *im = h + (k + m) * w2;
            const f64 *ire = hi + m * w2, *iim = hi + (k + m) * w2;
            for (i64 i = 0; i < w2; ++i) {
                const f64 a = re[i] - iim[i], b = im[i] + ire[i];
                re[i] = a;
                im[i] = b;
            }
        }
    }
    f64 na = 0.0, nb = 0.0;
    for (const f64 *part : {g, gi}) {
        if (!part) continue;
        for (i64 j = 0; j < n; ++j)
            for (i64 i = 0; i < n; ++i) {
                na += part[j * w2 + i] * part[j * w2 + i];
                nb += part[j * w2 + n + i] * part[j * w2 + n + i];
            }
    }
    na = std::sqrt(na);
    nb = std::sqrt(nb);
    return residual_within(h, lam, zn, n, k, 256.0 * (f64)n * VEXAL_F64_EPS * na,
                           256.0 * (f64)n * VEXAL_F64_EPS * nb);
}

}  // namespace

i64 klein_qz(klein_zgges_fn zgges, i64 n, c128 *s, c128 *t, c128 *z) {
    if (n == 0) return 0;
    if (n < 0 || n > INT_MAX || !zgges || !s || !t || !z) return -1;
    const i64 nn = n * n;
    if (nn > INT64_MAX / 16) return -1;
    const char jobvsl = 'N', jobvsr = 'V', sort = 'S';
    const int n32 = (int)n, ldvsl = 1;
    int sdim = 0, info = 0;
    c128 vsl_dummy = {0.0, 0.0};
    // The QZ of a pencil with a non-finite entry is no solution.
    f64 bad = 0.0, imag = 0.0;
    for (const c128 *m : {s, t}) {
        f64 b[4] = {0.0, 0.0, 0.0, 0.0}, im[2] = {0.0, 0.0};
        i64 q = 0;
        for (; q + 2 <= nn; q += 2) {  // independent sums, so that they pipeline
            const c128 x0 = m[q], x1 = m[q + 1];
            b[0] += std::fabs(x0.re) <= 1.7976931348623157e308 ? 0.0 : 1.0;
            b[1] += std::fabs(x0.im) <= 1.7976931348623157e308 ? 0.0 : 1.0;
            b[2] += std::fabs(x1.re) <= 1.7976931348623157e308 ? 0.0 : 1.0;
            b[3] += std::fabs(x1.im) <= 1.7976931348623157e308 ? 0.0 : 1.0;
            im[0] += std::fabs(x0.im);
            im[1] += std::fabs(x1.im);
        }
        for (; q < nn; ++q) {
            b[0] += std::fabs(m[q].re) <= 1.7976931348623157e308 ? 0.0 : 1.0;
            b[1] += std::fabs(m[q].im) <= 1.7976931348623157e308 ? 0.0 : 1.0;
            im[0] += std::fabs(m[q].im);
        }
        bad += (b[0] + b[1]) + (b[2] + b[3]);
        imag += im[0] + im[1];
    }
    if (!(bad == 0.0)) return -2;
    const bool cplx = imag != 0.0;
    vexal::scratch<9> mem;
    c128 *alpha = mem.take<c128>(2 * n);  // alpha, beta
    c128 *beta = alpha + n;
    f64 *rwork = mem.take<f64>(8 * n);
    int *bwork = mem.take<int>(n);
    // The equilibrated pencil for the check: G = [A' | B'] and its imaginary
    // part when complex. The equilibration's work is then reused by the
    // check: 6n^2 doubles (plus 4n^2 for a complex pencil).
    f64 *g = mem.take<f64>((cplx ? 4 : 2) * nn);
    f64 *gi = cplx ? g + 2 * nn : nullptr;
    f64 *dwork = mem.take<f64>((cplx ? 10 : 6) * nn + 9 * n);
    i64 *iwork = mem.take<i64>(4 * n);
    c128 *lam = mem.take<c128>(nn);
    if (!mem.ok()) return -1;
    i64 *rs = iwork, *cs = iwork + n;
    f64 *v = dwork + 4 * nn;  // the n-vectors of the equilibration
    const equil_work ew = {dwork,     dwork + nn, dwork + 2 * nn, dwork + 3 * nn, v,
                           v + n,     v + 2 * n,  v + 3 * n,      v + 4 * n,      v + 5 * n,
                           v + 6 * n, v + 7 * n,  v + 8 * n,      iwork + 2 * n};
    // The workspace query, before the pencil is touched, so that a failed
    // allocation leaves s, t and z as they were.
    c128 wq = {0.0, 0.0};
    int lwork = -1;
    zgges(&jobvsl, &jobvsr, &sort, klein_ouc, &n32, s, &n32, t, &n32, &sdim, alpha, beta,
          &vsl_dummy, &ldvsl, z, &n32, &wq, &lwork, rwork, bwork, &info);
    // Truncate toward zero; a non-positive or NaN answer gives one element and
    // one beyond the int range is clamped to it.
    const f64 q = wq.re;
    lwork = q >= (f64)INT_MAX ? INT_MAX : (q >= 1.0 ? (int)q : 1);
    c128 *work = mem.take<c128>(lwork);
    if (!work) return -1;
    equilibrate(s, t, n, ew, rs, cs);
    i64 rlo = INT64_MAX, rhi = INT64_MIN, clo = INT64_MAX, chi = INT64_MIN;
    for (i64 i = 0; i < n; ++i) {
        rlo = rs[i] < rlo ? rs[i] : rlo;
        rhi = rs[i] > rhi ? rs[i] : rhi;
        clo = cs[i] < clo ? cs[i] : clo;
        chi = cs[i] > chi ? cs[i] : chi;
    }
    // one multiplication by 2^(rs_i + cs_j) per entry, where those are doubles
    const bool fast = rlo + clo >= -1022 && rhi + chi <= 1023;
    f64 *fac = dwork;  // the n factors of a column
    for (i64 j = 0; j < n; ++j) {
        f64 *ga = g + j * 2 * n, *gb = ga + n;
        c128 *sj = s + j * n, *tj = t + j * n;
        if (fast) {
            for (i64 i = 0; i < n; ++i) fac[i] = pow2(rs[i] + cs[j]);
            for (i64 i = 0; i < n; ++i) {
                sj[i] = c128_make(sj[i].re * fac[i], sj[i].im * fac[i]);
                tj[i] = c128_make(tj[i].re * fac[i], tj[i].im * fac[i]);
            }
        } else {
            for (i64 i = 0; i < n; ++i) {
                const i64 e = rs[i] + cs[j];
                sj[i] = c128_make(scale2(sj[i].re, e), scale2(sj[i].im, e));
                tj[i] = c128_make(scale2(tj[i].re, e), scale2(tj[i].im, e));
            }
        }
        for (i64 i = 0; i < n; ++i) {
            ga[i] = sj[i].re;
            gb[i] = tj[i].re;
        }
        if (gi)
            for (i64 i = 0; i < n; ++i) {
                gi[j * 2 * n + i] = sj[i].im;
                gi[j * 2 * n + n + i] = tj[i].im;
            }
    }

    zgges(&jobvsl, &jobvsr, &sort, klein_ouc, &n32, s, &n32, t, &n32, &sdim, alpha, beta,
          &vsl_dummy, &ldvsl, z, &n32, work, &lwork, rwork, bwork, &info);
    if (info != 0) return -2;
    f64 *zs = dwork, *h = dwork + 2 * nn, *hi = cplx ? dwork + 6 * nn : nullptr;
    f64 *zn = dwork + (cplx ? 10 : 6) * nn;
    if (!stable_block_solves(g, gi, s, t, z, n, lam, zs, h, hi, zn)) {
        // no Schur vectors to read a solution from
        std::memset(z, 0, sizeof(c128) * (size_t)nn);
        return -2;
    }
    // Schur vectors of the original variables: row i of Z times 2^cs_i
    // (|cs_i| <= 1001, a double).
    f64 *fz = dwork;
    for (i64 i = 0; i < n; ++i) fz[i] = pow2(cs[i]);
    for (i64 j = 0; j < n; ++j) {
        c128 *zj = z + j * n;
        for (i64 i = 0; i < n; ++i) zj[i] = c128_make(zj[i].re * fz[i], zj[i].im * fz[i]);
    }
    return 0;
}

namespace {

// Size of the terms of s (row-major N x N): its Frobenius norm over the finite
// entries, formed scaled where the squares would leave the range of doubles.
f64 frobenius_finite(const c128 *s, i64 N) {
    const f64 *x = &s[0].re;
    const i64 len = 2 * N * N;
    f64 big = 0.0, acc = 0.0;
    for (i64 q = 0; q < len; ++q) {
        const f64 a = std::fabs(x[q]);
        const bool fin = a <= 1.7976931348623157e308;
        big = fin && a > big ? a : big;
        acc += fin ? a * a : 0.0;
    }
    if (big == 0.0 || (big < 1e100 && big > 1e-100)) return std::sqrt(acc);
    const f64 inv = 1.0 / big;
    acc = 0.0;
    for (i64 q = 0; q < len; ++q) {
        const f64 a = std::fabs(x[q]);
        const f64 r = a * inv;
        acc += a <= 1.7976931348623157e308 ? r * r : 0.0;
    }
    return big * std::sqrt(acc);
}

// Exponent e with 2^e <= |re| + |im| (largest over a row) < 2^(e+1); 0 for a
// zero or non-finite row.
i64 row_exponent(const c128 *row, i64 len) {
    f64 m = 0.0;
    for (i64 j = 0; j < len; ++j) {
        const f64 x = mag1(row[j]);
        m = x > m ? x : m;
    }
    return m > 0.0 && std::isfinite(m) ? expo(m, nullptr) : 0;
}

inline c128 cscale2(c128 x, i64 e) { return c128_make(scale2(x.re, e), scale2(x.im, e)); }

}  // namespace

i64 klein_postproc(const c128 *s, const c128 *t, const c128 *z, i64 n_s, i64 n_cs, c128 *f, c128 *p,
                   i64 *stab, c128 *eig) {
    *stab = 2;
    if (n_s < 1) return -3;
    if (n_cs < 0) return -1;
    // the seven blocks in one allocation (z21 last, empty when n_cs = 0), and
    // the exponents of z's rows
    const __int128 count = (__int128)n_s * (6 * (__int128)n_s + n_cs);
    if (count > INT64_MAX / 2) return -1;
    const i64 N = n_s + n_cs, nss = n_s * n_s;
    vexal::scratch<2> mem;
    c128 *z11 = mem.take<c128>((i64)count);
    i64 *ez = mem.take<i64>(N);
    if (!mem.ok()) return -1;
    c128 *s11 = z11 + nss, *t11 = s11 + nss, *z11i = t11 + nss, *dyn = z11i + nss, *tmp = dyn + nss;
    c128 *z21 = tmp + nss;
    // Z11 and Z21 with every row scaled by a power of two to a largest entry in
    // [1, 2): p and f follow exactly from those of the scaled rows, and a
    // change of units of a variable, which scales its row of z, changes
    // neither the scaled blocks nor the arithmetic on them.
    const size_t row = sizeof(c128) * (size_t)n_s;
    for (i64 i = 0; i < N; ++i) {
        const c128 *zi = z + i * N;
        const i64 e = ez[i] = row_exponent(zi, n_s);
        c128 *dst = i < n_s ? z11 + i * n_s : z21 + (i - n_s) * n_s;
        for (i64 j = 0; j < n_s; ++j) dst[j] = cscale2(zi[j], -e);
    }
    for (i64 i = 0; i < n_s; ++i) {
        std::memcpy(s11 + i * n_s, s + i * N, row);
        std::memcpy(t11 + i * n_s, t + i * N, row);
    }

    const i64 inv_err = c128_inv(z11, n_s, z11i);
    if (inv_err != 0) return inv_err == -2 ? -2 : -1;

    auto diag = [N](const c128 *m, i64 k) { return m[k * N + k]; };
    {
        const i64 k = n_s - 1;
        *stab = c128_abs(diag(t, k)) > c128_abs(diag(s, k)) ? -1 : 0;
    }
    if (N > n_s && c128_abs(diag(s, n_s)) > c128_abs(diag(t, n_s))) *stab = 1;
    // An infinite root: s_kk at most 1e-12 of the size of s's terms.
    const f64 tiny = 1e-12 * frobenius_finite(s, N);
    for (i64 k = 0; k < N; ++k) {
        const c128 skk = diag(s, k);
        eig[k] = c128_abs(skk) > tiny ? c128_div(diag(t, k), skk) : c128_make(INFINITY, 0.0);
    }

    const i64 dyn_err = c128_solve(s11, t11, n_s, n_s, dyn);
    if (dyn_err != 0) return dyn_err == -2 ? -2 : -1;
    c128_matmul(z21, z11i, n_cs, n_s, n_s, f);
    c128_matmul(z11, dyn, n_s, n_s, n_s, tmp);
    c128_matmul(tmp, z11i, n_s, n_s, n_s, p);
    // undo the row scaling: p_ij.2^(e_i - e_j), f_ij.2^(e_(n_s+i) - e_j)
    for (i64 i = 0; i < n_s; ++i)
        for (i64 j = 0; j < n_s; ++j) p[i * n_s + j] = cscale2(p[i * n_s + j], ez[i] - ez[j]);
    for (i64 i = 0; i < n_cs; ++i)
        for (i64 j = 0; j < n_s; ++j) f[i * n_s + j] = cscale2(f[i * n_s + j], ez[n_s + i] - ez[j]);
    return 0;
}
