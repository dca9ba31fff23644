// Klein's method: the ordered complex QZ through the caller's ZGGES, then the
// transition and policy from the stable block of the Schur form.
#include "core/klein_qz.h"

#include <climits>
#include <cmath>
#include <cstring>

#include "_common/vexal_scratch.hpp"

namespace {

// Selects |beta/alpha| < 1, i.e. the stable roots t_kk/s_kk; ties and NaN are not selected.
int klein_ouc(const c128 *alpha, const c128 *beta) {
    const f64 aa = alpha->re * alpha->re + alpha->im * alpha->im;
    const f64 bb = beta->re * beta->re + beta->im * beta->im;
    return aa > bb ? 1 : 0;
}

}  // namespace

i64 klein_qz(klein_zgges_fn zgges, i64 n, c128 *s, c128 *t, c128 *z) {
    if (n == 0) return 0;
    if (n < 0 || n > INT_MAX || !zgges || !s || !t || !z) return -1;
    const char jobvsl = 'N', jobvsr = 'V', sort = 'S';
    const int n32 = (int)n, ldvsl = 1;
    int sdim = 0, info = 0;
    c128 vsl_dummy = {0.0, 0.0};
    vexal::scratch<5> mem;
    c128 *alpha = mem.take<c128>(n);
    c128 *beta = mem.take<c128>(n);
    f64 *rwork = mem.take<f64>(8 * n);
    int *bwork = mem.take<int>(n);
    if (!mem.ok()) return -1;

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
    zgges(&jobvsl, &jobvsr, &sort, klein_ouc, &n32, s, &n32, t, &n32, &sdim, alpha, beta,
          &vsl_dummy, &ldvsl, z, &n32, work, &lwork, rwork, bwork, &info);
    return info != 0 ? -2 : 0;
}

i64 klein_postproc(const c128 *s, const c128 *t, const c128 *z, i64 n_s, i64 n_cs, c128 *f, c128 *p,
                   i64 *stab, c128 *eig) {
    *stab = 2;
    if (n_s < 1) return -3;
    if (n_cs < 0) return -1;
    // the seven blocks in one allocation (z21 last, empty when n_cs = 0)
    const __int128 count = (__int128)n_s * (6 * (__int128)n_s + n_cs);
    if (count > INT64_MAX) return -1;
    const i64 N = n_s + n_cs, nss = n_s * n_s;
    vexal::scratch<1> mem;
    c128 *z11 = mem.take<c128>((i64)count);
    if (!mem.ok()) return -1;
    c128 *s11 = z11 + nss, *t11 = s11 + nss, *z11i = t11 + nss, *dyn = z11i + nss, *tmp = dyn + nss;
    c128 *z21 = tmp + nss;
    const size_t row = sizeof(c128) * (size_t)n_s;
    for (i64 i = 0; i < n_s; ++i) {
        std::memcpy(z11 + i * n_s, z + i * N, row);
        std::memcpy(s11 + i * n_s, s + i * N, row);
        std::memcpy(t11 + i * n_s, t + i * N, row);
    }
    for (i64 j = 0; j < n_cs; ++j) std::memcpy(z21 + j * n_s, z + (n_s + j) * N, row);

    const i64 inv_err = c128_inv(z11, n_s, z11i);
    if (inv_err != 0) return inv_err == -2 ? -2 : -1;

    auto diag = [N](const c128 *m, i64 k) { return m[k * N + k]; };
    {
        const i64 k = n_s - 1;
        *stab = c128_abs(diag(t, k)) > c128_abs(diag(s, k)) ? -1 : 0;
    }
    if (N > n_s && c128_abs(diag(s, n_s)) > c128_abs(diag(t, n_s))) *stab = 1;
    for (i64 k = 0; k < N; ++k) {
        const c128 skk = diag(s, k);
        eig[k] = c128_abs(skk) > 1e-12 ? c128_div(diag(t, k), skk) : c128_make(INFINITY, 0.0);
    }

    const i64 dyn_err = c128_solve(s11, t11, n_s, n_s, dyn);
    if (dyn_err != 0) return dyn_err == -2 ? -2 : -1;
    c128_matmul(z21, z11i, n_cs, n_s, n_s, f);
    c128_matmul(z11, dyn, n_s, n_s, n_s, tmp);
    c128_matmul(tmp, z11i, n_s, n_s, n_s, p);
    return 0;
}
