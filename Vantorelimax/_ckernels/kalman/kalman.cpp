// Linear Kalman filter: arena sizers, the exported building blocks and
// kf_hot_loop, which dispatches once per call to a loop specialised for small
// state and observation counts and otherwise runs the generic building blocks.
#include "kalman.h"

#include <cmath>
#include <cstring>
#include <type_traits>
#include <utility>

#include "vexal_linalg.h"

// Restrict qualifier for the kernels' pointer parameters. In kf_fixed, x_filt and P_filt are
// deliberately left without it, because the next period reads them back through x_prev and P_prev.
#define RS VEXAL_RESTRICT

namespace {
// log(2π). Each period adds m times this constant to the Gaussian log density.
constexpr f64 kLog2Pi = 1.8378770664093453;
// Double-precision machine epsilon. kf_fixed scales it by M and the largest diagonal entry to get
// its Cholesky pivot tolerance.
constexpr f64 kEps = 2.220446049250313e-16;

// Copies src into row `row` of a row-major history whose rows are len long. A zero length returns
// before memcpy runs, so an empty destination is never touched.
inline void copy_row(f64 *dst, i64 row, const f64 *src, i64 len) {
    if (len > 0) std::memcpy(dst + row * len, src, sizeof(f64) * (size_t)len);
}
}  // namespace

// ---------------------------------------------------------------- sizers

arena_size kf_arena_size(const i64 n, const i64 m, const i64 k) {
    // Counts the doubles that carve hands out, in the same groups. Example: n=2, m=1, k=1 gives
    // 24+2+8+2+2+4+7 = 49, which is exactly where carve's last slice ends.
    return make_sizer(6 * n * n + 2 * m * m + 4 * n * m + n * k + 2 * k * m + 2 * n + 7 * m, 0);
}

arena_size ekf_arena_size(const i64 n, const i64 m, const i64 k) {
    // Compared with the linear sizer, this has one more n*m block and one fewer m-length vector.
    // The extra block fits the m×n Jacobian H that ekf_generic refreshes every period.
    return make_sizer(6 * n * n + 2 * m * m + 5 * n * m + n * k + 2 * k * m + 2 * n + 6 * m, 0);
}

arena_size ukf_arena_size(const i64 ns, const i64 nc, const i64 ne, const i64 no) {
    // Tallies the slices ukf_hot_loop takes, with nz = 2ns and n_sig = 4ns+1. For example, the
    // 33ns² is 16 from the four nz×nz covariances, 16 from the two sigma tables and 1 from BQBT.
    // The 8·ns·no is 4 from sigma_y plus 4 from Pzy and K.
    return make_sizer(33 * ns * ns + 2 * no * no + 8 * ns * no + ns * ne + 11 * ns + 7 * no + nc, 0);
}

// ---------------------------------------------------------------- building blocks

void kf_row_minus_vec(const f64 *RS A, i64 row, const f64 *RS x, f64 *RS out, i64 m) {
    // A zero-length innovation leaves out untouched.
    if (m < 1) return;
    // A holds T rows of m observations, row-major, so this points at period `row`.
    const f64 *RS a = A + row * m;
    for (i64 j = 0; j < m; ++j) out[j] = a[j] - x[j];
}

// Solves (L L') x = b, where b is row `row` of B, by forward then transposed back substitution.
// The result lands in the same row of out. fbuf and bbuf are n-long scratch vectors.
void kf_chol_solve_row(const f64 *RS L, const f64 *RS B, i64 row, f64 *RS fbuf, f64 *RS bbuf, f64 *RS out,
                       i64 n) {
    if (n <= 0) return;
    vexal_forward_subst(L, B + row * n, fbuf, n);
    vexal_backward_subst_chol_t(L, fbuf, bbuf, n);
    std::memcpy(out + row * n, bbuf, sizeof(f64) * (size_t)n);
}

// P_pred = A P_prev A' + BQBT. temp_nn holds A P_prev between the two products.
void kf_predict_cov(const f64 *RS A, const f64 *RS P_prev, const f64 *RS BQBT, f64 *RS temp_nn, f64 *RS out,
                    i64 n) {
    vexal_matmul(A, P_prev, temp_nn, n, n, n);
    vexal_matmul_abt_plus_c(temp_nn, A, BQBT, out, n, n, n);
}

// S = C P_pred C' + R. temp_mn (m×n) holds C P_pred.
void kf_measurement_cov(const f64 *RS C, const f64 *RS P_pred, const f64 *RS Rm, f64 *RS temp_mn,
                        f64 *RS out, i64 n, i64 m) {
    vexal_matmul(C, P_pred, temp_mn, m, n, n);
    vexal_matmul_abt_plus_c(temp_mn, C, Rm, out, m, n, m);
}

// With an empty dimension, out is left as it was instead of being written.
void kf_pc_t(const f64 *RS P_pred, const f64 *RS C, f64 *RS out, i64 n, i64 m) {
    if (n <= 0 || m <= 0) return;
    vexal_matmul_abt(P_pred, C, out, n, n, m);
}

// Because S = L L' is symmetric, row r of K = PC' S⁻¹ is the solution of S k = (row r of PC').
// This gives n independent m-long solves.
void kf_gain_from_pc_t(const f64 *RS L, const f64 *RS PCt, f64 *RS fbuf, f64 *RS bbuf, f64 *RS out, i64 n,
                       i64 m) {
    for (i64 row = 0; row < n; ++row) kf_chol_solve_row(L, PCt, row, fbuf, bbuf, out, m);
}

// x_filt = K v + x_pred.
void kf_state_update(const f64 *RS x_pred, const f64 *RS K, const f64 *RS v, f64 *RS out, i64 n, i64 m) {
    vexal_matvec_plus_vec(K, v, x_pred, out, n, m);
}

// out = I − A for a square n×n A.
void kf_identity_minus(const f64 *RS A, f64 *RS out, i64 n) {
    for (i64 i = 0; i < n; ++i)
        for (i64 j = 0; j < n; ++j) out[i * n + j] = (i == j ? 1.0 : 0.0) - A[i * n + j];
}

// Joseph form (I−KC) P_pred (I−KC)' + K R K'. It stays symmetric and positive semidefinite for any
// gain, unlike P_pred − K C P_pred. The final loop adds (K R) K', reading K row-major as its own
// transpose.
void kf_joseph_cov(const f64 *RS K, const f64 *RS C, const f64 *RS P_pred, const f64 *RS Rm, f64 *RS KC,
                   f64 *RS I_minus_KC, f64 *RS temp_nn, f64 *RS temp_nm, f64 *RS out, i64 n, i64 m) {
    vexal_matmul(K, C, KC, n, m, n);
    kf_identity_minus(KC, I_minus_KC, n);
    vexal_matmul(I_minus_KC, P_pred, temp_nn, n, n, n);
    vexal_matmul_abt(temp_nn, I_minus_KC, out, n, n, n);
    vexal_matmul(K, Rm, temp_nm, n, m, m);
    for (i64 i = 0; i < n; ++i)
        for (i64 j = 0; j < n; ++j) {
            f64 s = 0.0;
            for (i64 l = 0; l < m; ++l) s += temp_nm[i * m + l] * K[j * m + l];
            out[i * n + j] += s;
        }
}

// B Q B' (n×n), through the n×k temp B Q. The final symmetrize removes rounding asymmetry.
// kf_hot_loop builds it once, since it is the same every period.
void kf_build_bqbt(const f64 *RS B, const f64 *RS Q, f64 *RS temp_nk, f64 *RS out, i64 n, i64 k) {
    vexal_matmul(B, Q, temp_nk, n, k, k);
    vexal_matmul_abt(temp_nk, B, out, n, k, n);
    vexal_sym_inplace(out, n);
}

// M = Q B' C' (k×m). temp_km[i][j] = Σ_l B[l][i] C[j][l] is B'C'. Multiplying M by S⁻¹v later
// gives each period's eps_hat row.
void kf_build_shock_projection(const f64 *RS B, const f64 *RS C, const f64 *RS Q, f64 *RS temp_km,
                               f64 *RS out, i64 n, i64 k, i64 m) {
    if (k > 0 && m > 0) {
        for (i64 i = 0; i < k; ++i)
            for (i64 j = 0; j < m; ++j) {
                f64 s = 0.0;
                for (i64 l = 0; l < n; ++l) s += B[l * k + i] * C[j * n + l];
                temp_km[i * m + j] = s;
            }
    }
    vexal_matmul(Q, temp_km, out, k, k, m);
}

// ---------------------------------------------------------------- the filter

namespace {

// Non-owning views into the caller's arena. Every period overwrites them, and the fixed loops size
// them by the same n, m and k.
struct Slices {
    f64 *x_pred, *x_filt, *y_pred, *y_filt, *v, *u, *S_inv_v, *solve_f, *solve_b;
    f64 *P_pred, *P_filt, *KC, *I_minus_KC, *temp_nn, *BQBT, *S, *L;
    f64 *PCt, *K, *temp_nm, *temp_mn, *temp_nk, *M, *temp_km;
};

// Lays the slices out back to back in this exact order, which kf_arena_size must count. Example
// n=2, m=1, k=1: x_pred 0, the m-vectors 4–10, P_pred 11, BQBT 31, S 35, L 36, PCt 37, temp_km 48,
// ending at 49.
Slices carve(f64 *a, i64 n, i64 m, i64 k) {
    Slices s;
    f64 **const order[] = {&s.x_pred, &s.x_filt};
    for (f64 **p : order) { *p = a; a += n; }
    f64 **const m_slices[] = {&s.y_pred, &s.y_filt, &s.v, &s.u, &s.S_inv_v, &s.solve_f, &s.solve_b};
    for (f64 **p : m_slices) { *p = a; a += m; }
    f64 **const nn[] = {&s.P_pred, &s.P_filt, &s.KC, &s.I_minus_KC, &s.temp_nn, &s.BQBT};
    for (f64 **p : nn) { *p = a; a += n * n; }
    s.S = a; a += m * m;
    s.L = a; a += m * m;
    f64 **const nm[] = {&s.PCt, &s.K, &s.temp_nm, &s.temp_mn};
    for (f64 **p : nm) { *p = a; a += n * m; }
    s.temp_nk = a; a += n * k;
    s.M = a; a += k * m;
    s.temp_km = a;
    return s;
}

// Writes row t of every selected history.
inline void store_row(kf_outputs *out, i64 t, const Slices &s, i64 n, i64 m) {
    copy_row(out->x_pred, t, s.x_pred, n);
    copy_row(out->x_filt, t, s.x_filt, n);
    copy_row(out->P_pred, t, s.P_pred, n * n);
    copy_row(out->P_filt, t, s.P_filt, n * n);
    copy_row(out->y_pred, t, s.y_pred, m);
    copy_row(out->y_filt, t, s.y_filt, m);
    copy_row(out->innov, t, s.v, m);
    copy_row(out->std_innov, t, s.u, m);
    copy_row(out->S, t, s.S, m * m);
}

// Runs one period at a time: predict, predicted observation, innovation covariance, Cholesky,
// gain, update, likelihood. When the Cholesky step fails, it returns −3 with the log-likelihood of
// the earlier periods and leaves the later history rows unwritten.
int kf_generic(const kf_inputs *in, const Slices &s, kf_outputs *out, const bool shocks) {
    const i64 n = in->n, m = in->m, k = in->k, T = in->T;
    const bool hist = in->store_history != 0, sym = in->symmetrize != 0;
    const f64 const_term = (f64)m * kLog2Pi;
    f64 loglik = 0.0;
    // x0 and P0 are read only at t = 0. After that these point at x_filt and P_filt, which the
    // next period overwrites only after its prediction has consumed them.
    const f64 *x_prev = in->x0, *P_prev = in->P0;
    for (i64 t = 0; t < T; ++t) {
        vexal_matvec(in->A, x_prev, s.x_pred, n, n);
        kf_predict_cov(in->A, P_prev, s.BQBT, s.temp_nn, s.P_pred, n);
        if (sym) vexal_sym_inplace(s.P_pred, n);
        // y_pred = C x_pred + d.
        vexal_matvec_plus_vec(in->C, s.x_pred, in->d, s.y_pred, m, n);
        kf_row_minus_vec(in->y, t, s.y_pred, s.v, m);
        kf_measurement_cov(in->C, s.P_pred, in->R, s.temp_mn, s.S, n, m);
        if (sym) vexal_sym_inplace(s.S, m);
        // A nonzero result means S, plus jitter, failed to factor.
        if (vexal_chol(s.S, in->jitter, s.L, m) != 0) {
            *out->loglik = loglik;
            return -3;
        }
        // u = L⁻¹v is the standardised innovation. The transposed solve then gives S⁻¹v, which
        // both the quadratic form and the shocks reuse.
        vexal_forward_subst(s.L, s.v, s.u, m);
        vexal_backward_subst_chol_t(s.L, s.u, s.S_inv_v, m);
        kf_pc_t(s.P_pred, in->C, s.PCt, n, m);
        kf_gain_from_pc_t(s.L, s.PCt, s.solve_f, s.solve_b, s.K, n, m);
        kf_state_update(s.x_pred, s.K, s.v, s.x_filt, n, m);
        kf_joseph_cov(s.K, in->C, s.P_pred, in->R, s.KC, s.I_minus_KC, s.temp_nn, s.temp_nm,
                      s.P_filt, n, m);
        if (sym) vexal_sym_inplace(s.P_filt, n);
        // Log density of v under N(0, S): −½(log det S + v'S⁻¹v + m log 2π).
        loglik += -0.5 * (vexal_logdet_from_chol(s.L, m) + vexal_dot(s.v, s.S_inv_v, m) + const_term);
        // s.M was built once in kf_hot_loop, because C does not change over time. Row t of eps_hat
        // is k long.
        if (shocks) vexal_matvec(s.M, s.S_inv_v, out->eps_hat + t * k, k, m);
        if (hist) {
            // y_filt is computed only when histories are kept, because nothing else reads it.
            vexal_matvec_plus_vec(in->C, s.x_filt, in->d, s.y_filt, m, n);
            store_row(out, t, s, n, m);
        }
        x_prev = s.x_filt;
        P_prev = s.P_filt;
    }
    *out->loglik = loglik;
    return 0;
}

// The same recursion with the state and observation counts fixed at compile
// time: every product is a fully known small loop the compiler unrolls.
// Products accumulate in the same order as the generic kernels; only the
// contraction into fused multiply-adds may differ.
template <int N, int M>
int kf_fixed(const kf_inputs *in, const Slices &s, kf_outputs *out, const bool shocks) {
    const i64 k = in->k, T = in->T;
    const bool hist = in->store_history != 0, sym = in->symmetrize != 0;
    const f64 *RS A = in->A, *RS C = in->C, *RS d = in->d, *RS Rm = in->R;
    const f64 *RS BQBT = s.BQBT;
    f64 *xf = s.x_filt, *Pf = s.P_filt;  // become the next period's inputs
    f64 *RS xp = s.x_pred, *RS yp = s.y_pred, *RS yf = s.y_filt, *RS v = s.v,
        *RS u = s.u, *RS siv = s.S_inv_v;
    f64 *RS Pp = s.P_pred, *RS Sm = s.S, *RS L = s.L, *RS K = s.K;
    // Stack scratch sized at compile time, at most 100 doubles each within the table's limits.
    f64 tmp[N * N], ikc[N * N], pct[N * M], kr[N * M], cp[M * N];
    const f64 const_term = (f64)M * kLog2Pi;
    // Jitter is added to the diagonal only when it is positive.
    const bool add_jitter = in->jitter > 0.0;
    const f64 jitter = in->jitter;
    f64 loglik = 0.0;
    const f64 *x_prev = in->x0, *P_prev = in->P0;
    for (i64 t = 0; t < T; ++t) {
        // 1-2. predicted state and covariance
        for (int i = 0; i < N; ++i) {
            f64 acc = 0.0;
            for (int j = 0; j < N; ++j) acc += A[i * N + j] * x_prev[j];
            xp[i] = acc;
        }
        for (int i = 0; i < N; ++i)
            for (int j = 0; j < N; ++j) {
                f64 acc = 0.0;
                for (int l = 0; l < N; ++l) acc += A[i * N + l] * P_prev[l * N + j];
                tmp[i * N + j] = acc;
            }
        for (int i = 0; i < N; ++i)
            for (int j = 0; j < N; ++j) {
                f64 acc = 0.0;
                for (int l = 0; l < N; ++l) acc += tmp[i * N + l] * A[j * N + l];
                Pp[i * N + j] = BQBT[i * N + j] + acc;
            }
        // Averages each off-diagonal pair, so both halves hold the same value.
        if (sym)
            for (int i = 0; i < N; ++i)
                for (int j = i + 1; j < N; ++j) Pp[i * N + j] = Pp[j * N + i] = (Pp[i * N + j] + Pp[j * N + i]) * 0.5;
        // 3-4. predicted observables and innovation
        const f64 *RS yt = in->y + t * M;
        for (int i = 0; i < M; ++i) {
            f64 acc = 0.0;
            for (int j = 0; j < N; ++j) acc += C[i * N + j] * xp[j];
            yp[i] = acc + d[i];
            v[i] = yt[i] - yp[i];
        }
        // 5. innovation covariance
        for (int i = 0; i < M; ++i)
            for (int j = 0; j < N; ++j) {
                f64 acc = 0.0;
                for (int l = 0; l < N; ++l) acc += C[i * N + l] * Pp[l * N + j];
                cp[i * N + j] = acc;
            }
        for (int i = 0; i < M; ++i)
            for (int j = 0; j < M; ++j) {
                f64 acc = 0.0;
                for (int l = 0; l < N; ++l) acc += cp[i * N + l] * C[j * N + l];
                Sm[i * M + j] = Rm[i * M + j] + acc;
            }
        if (sym)
            for (int i = 0; i < M; ++i)
                for (int j = i + 1; j < M; ++j) Sm[i * M + j] = Sm[j * M + i] = (Sm[i * M + j] + Sm[j * M + i]) * 0.5;
        // 6. Cholesky with jitter, the tolerance rule of vexal_chol
        {
            for (int i = 0; i < M * M; ++i) L[i] = 0.0;
            // scale is the largest jittered diagonal entry, and a pivot at or below tol =
            // M·eps·scale rejects S. Example: M=2 with diagonal 4 and 1 and no jitter gives tol =
            // 8·eps, about 1.8e−15.
            f64 scale = 0.0;
            for (int i = 0; i < M; ++i) {
                const f64 dg = add_jitter ? Sm[i * M + i] + jitter : Sm[i * M + i];
                if (dg > scale) scale = dg;
            }
            const f64 tol = ((f64)M * kEps) * scale;
            for (int i = 0; i < M; ++i)
                for (int j = 0; j <= i; ++j) {
                    f64 acc = 0.0;
                    for (int l = 0; l < j; ++l) acc += L[i * M + l] * L[j * M + l];
                    if (j < i) {
                        // Off-diagonal entry of L, dividing by the pivot already taken for column
                        // j.
                        L[i * M + j] = (Sm[i * M + j] - acc) / L[j * M + j];
                    } else {
                        const f64 dg = add_jitter ? Sm[i * M + i] + jitter : Sm[i * M + i];
                        const f64 piv = dg - acc;
                        if (tol >= piv) {
                            *out->loglik = loglik;
                            return -3;
                        }
                        L[i * M + i] = std::sqrt(piv);
                    }
                }
        }
        // 7. standardised innovation and S^-1 v
        for (int i = 0; i < M; ++i) {
            // Forward substitution L u = v.
            f64 acc = v[i];
            for (int l = 0; l < i; ++l) acc -= L[i * M + l] * u[l];
            u[i] = acc / L[i * M + i];
        }
        // Back substitution L' siv = u, reading L by columns.
        for (int i = M - 1; i >= 0; --i) {
            f64 acc = u[i];
            for (int l = i + 1; l < M; ++l) acc -= L[l * M + i] * siv[l];
            siv[i] = acc / L[i * M + i];
        }
        // 8. gain K = P_pred C' S^-1, row by row
        for (int i = 0; i < N; ++i)
            for (int j = 0; j < M; ++j) {
                f64 acc = 0.0;
                for (int l = 0; l < N; ++l) acc += Pp[i * N + l] * C[j * N + l];
                pct[i * M + j] = acc;
            }
        // Each row of K is a forward and back solve of that row of P_pred C', as in
        // kf_gain_from_pc_t.
        for (int r = 0; r < N; ++r) {
            f64 fb[M];
            for (int i = 0; i < M; ++i) {
                f64 acc = pct[r * M + i];
                for (int l = 0; l < i; ++l) acc -= L[i * M + l] * fb[l];
                fb[i] = acc / L[i * M + i];
            }
            f64 *RS kr_row = K + r * M;
            for (int i = M - 1; i >= 0; --i) {
                f64 acc = fb[i];
                for (int l = i + 1; l < M; ++l) acc -= L[l * M + i] * kr_row[l];
                kr_row[i] = acc / L[i * M + i];
            }
        }
        // 9. filtered state
        for (int i = 0; i < N; ++i) {
            f64 acc = 0.0;
            for (int j = 0; j < M; ++j) acc += K[i * M + j] * v[j];
            xf[i] = acc + xp[i];
        }
        // 10. Joseph form
        for (int i = 0; i < N; ++i)
            for (int j = 0; j < N; ++j) {
                f64 acc = 0.0;
                for (int l = 0; l < M; ++l) acc += K[i * M + l] * C[l * N + j];
                ikc[i * N + j] = (i == j ? 1.0 : 0.0) - acc;
            }
        for (int i = 0; i < N; ++i)
            for (int j = 0; j < N; ++j) {
                f64 acc = 0.0;
                for (int l = 0; l < N; ++l) acc += ikc[i * N + l] * Pp[l * N + j];
                tmp[i * N + j] = acc;
            }
        for (int i = 0; i < N; ++i)
            for (int j = 0; j < M; ++j) {
                f64 acc = 0.0;
                for (int l = 0; l < M; ++l) acc += K[i * M + l] * Rm[l * M + j];
                kr[i * M + j] = acc;
            }
        for (int i = 0; i < N; ++i)
            for (int j = 0; j < N; ++j) {
                f64 acc = 0.0;
                for (int l = 0; l < N; ++l) acc += tmp[i * N + l] * ikc[j * N + l];
                f64 acc2 = 0.0;
                for (int l = 0; l < M; ++l) acc2 += kr[i * M + l] * K[j * M + l];
                Pf[i * N + j] = acc + acc2;
            }
        if (sym)
            for (int i = 0; i < N; ++i)
                for (int j = i + 1; j < N; ++j) Pf[i * N + j] = Pf[j * N + i] = (Pf[i * N + j] + Pf[j * N + i]) * 0.5;
        // 11. log-likelihood
        f64 logdet = 0.0, quad = 0.0;
        // log det S = 2 Σ log L_ii, which the next line's logdet + logdet applies.
        for (int i = 0; i < M; ++i) logdet += std::log(L[i * M + i]);
        for (int i = 0; i < M; ++i) quad += v[i] * siv[i];
        loglik += -0.5 * ((logdet + logdet) + quad + const_term);
        // 12-13. shocks and histories
        if (shocks) vexal_matvec(s.M, siv, out->eps_hat + t * k, k, M);
        if (hist) {
            for (int i = 0; i < M; ++i) {
                f64 acc = 0.0;
                for (int j = 0; j < N; ++j) acc += C[i * N + j] * xf[j];
                yf[i] = acc + d[i];
            }
            store_row(out, t, s, N, M);
        }
        x_prev = xf;
        P_prev = Pf;
    }
    *out->loglik = loglik;
    return 0;
}

// Common signature of every loop the table can dispatch to. The bool says whether to write
// eps_hat.
typedef int (*loop_fn)(const kf_inputs *, const Slices &, kf_outputs *, bool);

// Sizes with n ≤ 10 and m ≤ 4 get a specialised loop, 40 in all.
constexpr int kMaxN = 10, kMaxM = 4;

template <int N, int M>
constexpr loop_fn fixed_entry() { return &kf_fixed<N, M>; }

// The fold expression stores kf_fixed<N, Ms+1> into row[Ms] for every column of one row.
template <int... Ms, int N>
constexpr void fill_row(loop_fn (&row)[kMaxM], std::integral_constant<int, N>,
                        std::integer_sequence<int, Ms...>) {
    ((row[Ms] = fixed_entry<N, Ms + 1>()), ...);
}

// The constexpr constructor fills row Ns with the loops for n = Ns+1, so f[n−1][m−1] matches
// kf_fixed<n, m>.
struct Table {
    loop_fn f[kMaxN][kMaxM];
    template <int... Ns>
    constexpr Table(std::integer_sequence<int, Ns...>) : f{} {
        (fill_row(f[Ns], std::integral_constant<int, Ns + 1>{},
                  std::make_integer_sequence<int, kMaxM>{}), ...);
    }
};

// Built at compile time, so dispatch costs a single indexed load.
constexpr Table kTable{std::make_integer_sequence<int, kMaxN>{}};

}  // namespace

// Carves the arena and builds BQBT and the shock projection before any period runs. With T ≤ 0 it
// returns 0 and sets loglik to 0 after that setup.
int kf_hot_loop(const kf_inputs *in, f64 *arena, kf_outputs *out) {
    const i64 n = in->n, m = in->m, k = in->k;
    const Slices s = carve(arena, n, m, k);
    kf_build_bqbt(in->B, in->Q, s.temp_nk, s.BQBT, n, k);
    // Shocks are estimated only together with histories.
    const bool shocks = in->return_shocks != 0 && in->store_history != 0;
    if (shocks) kf_build_shock_projection(in->B, in->C, in->Q, s.temp_km, s.M, n, k, m);
    if (in->T <= 0) {
        *out->loglik = 0.0;
        return 0;
    }
    // Dispatch happens once per call. Any n or m outside 1..kMaxN and 1..kMaxM, including zero,
    // goes to kf_generic.
    if (n >= 1 && n <= kMaxN && m >= 1 && m <= kMaxM)
        return kTable.f[n - 1][m - 1](in, s, out, shocks);
    return kf_generic(in, s, out, shocks);
}
