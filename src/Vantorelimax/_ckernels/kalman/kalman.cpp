// Linear Kalman filter: the exported building blocks and kf_hot_loop, which
// dispatches once per call to a loop specialised for small state and
// observation counts and otherwise to the generic loop (kf_generic.cpp).
#include "kalman/kalman.h"

#include <cstring>

#include "_common/vexal_linalg.h"
#include "kalman/kalman_internal.hpp"

// Each pointer argument marked RS must not alias the others, so callers pass separate buffers for
// inputs, scratch and output.
#define RS VEXAL_RESTRICT

// ---------------------------------------------------------------- building blocks

void kf_row_minus_vec(const f64 *RS A, i64 row, const f64 *RS x, f64 *RS out, i64 m) {
    // With no columns there is nothing to write, and out is left untouched.
    if (m < 1) return;
    // Row row of a row-major matrix with m columns: for m = 2, row 3 starts at A + 6.
    const f64 *RS a = A + row * m;
    for (i64 j = 0; j < m; ++j) out[j] = a[j] - x[j];
}

// Solves (L L') z = b for row row of B, by forward then transposed backward substitution, and
// writes z to the same row of out. fbuf and bbuf each need n entries.
void kf_chol_solve_row(const f64 *RS L, const f64 *RS B, i64 row, f64 *RS fbuf, f64 *RS bbuf,
                       f64 *RS out, i64 n) {
    if (n <= 0) return;
    vexal_forward_subst(L, B + row * n, fbuf, n);
    vexal_backward_subst_chol_t(L, fbuf, bbuf, n);
    std::memcpy(out + row * n, bbuf, sizeof(f64) * (size_t)n);
}

// P_pred = A P_prev A' + BQBT, with A P_prev kept in temp_nn.
void kf_predict_cov(const f64 *RS A, const f64 *RS P_prev, const f64 *RS BQBT, f64 *RS temp_nn,
                    f64 *RS out, i64 n) {
    vexal_matmul(A, P_prev, temp_nn, n, n, n);
    vexal_matmul_abt_plus_c(temp_nn, A, BQBT, out, n, n, n);
}

// S = C P_pred C' + R, with C P_pred kept in temp_mn.
void kf_measurement_cov(const f64 *RS C, const f64 *RS P_pred, const f64 *RS Rm, f64 *RS temp_mn,
                        f64 *RS out, i64 n, i64 m) {
    vexal_matmul(C, P_pred, temp_mn, m, n, n);
    vexal_matmul_abt_plus_c(temp_mn, C, Rm, out, m, n, m);
}

// P_pred C' has n rows and m columns.
void kf_pc_t(const f64 *RS P_pred, const f64 *RS C, f64 *RS out, i64 n, i64 m) {
    if (n <= 0 || m <= 0) return;
    vexal_matmul_abt(P_pred, C, out, n, n, m);
}

// Solves each row of P C' against S = L L'; because S is symmetric, this gives K = P C' S^-1, one
// row of length m at a time.
void kf_gain_from_pc_t(const f64 *RS L, const f64 *RS PCt, f64 *RS fbuf, f64 *RS bbuf, f64 *RS out,
                       i64 n, i64 m) {
    for (i64 row = 0; row < n; ++row) kf_chol_solve_row(L, PCt, row, fbuf, bbuf, out, m);
}

// x_filt = x_pred + K v.
void kf_state_update(const f64 *RS x_pred, const f64 *RS K, const f64 *RS v, f64 *RS out, i64 n,
                     i64 m) {
    vexal_matvec_plus_vec(K, v, x_pred, out, n, m);
}

void kf_identity_minus(const f64 *RS A, f64 *RS out, i64 n) {
    for (i64 i = 0; i < n; ++i)
        for (i64 j = 0; j < n; ++j) out[i * n + j] = (i == j ? 1.0 : 0.0) - A[i * n + j];
}

// Joseph form: (I - K C) P_pred (I - K C)' + K R K'. The triple loop adds K R K' from temp_nm = K
// R, with entry (i, j) = sum over l of (K R)[i,l] K[j,l].
void kf_joseph_cov(const f64 *RS K, const f64 *RS C, const f64 *RS P_pred, const f64 *RS Rm,
                   f64 *RS KC, f64 *RS I_minus_KC, f64 *RS temp_nn, f64 *RS temp_nm, f64 *RS out,
                   i64 n, i64 m) {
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

// B Q B' is made exactly symmetric in place after the product.
void kf_build_bqbt(const f64 *RS B, const f64 *RS Q, f64 *RS temp_nk, f64 *RS out, i64 n, i64 k) {
    vexal_matmul(B, Q, temp_nk, n, k, k);
    vexal_matmul_abt(temp_nk, B, out, n, k, n);
    vexal_sym_inplace(out, n);
}

// temp_km = B' C' (k x m) is built by hand, and out = Q B' C'. When k or m is 0, the loop is
// skipped but the final matmul still runs.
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

int kf_hot_loop(const kf_inputs *in, f64 *arena, kf_outputs *out) {
    namespace kf = vexal::kf;
    // The arena is carved into named slices for these sizes; BQBT is built once per call, before
    // any period runs.
    const i64 n = in->n, m = in->m, k = in->k;
    const kf::Slices s = kf::carve<kf::Slices>(arena, n, m, k);
    kf_build_bqbt(in->B, in->Q, s.temp_nk, s.BQBT, n, k);
    // The shock projection is built only when shocks are requested together with history.
    const bool shocks = in->return_shocks != 0 && in->store_history != 0;
    if (shocks) kf_build_shock_projection(in->B, in->C, in->Q, s.temp_km, s.M, n, k, m);
    // With no periods, only loglik is written, as 0, and the call returns KALMAN_OK.
    if (in->T <= 0) {
        *out->loglik = 0.0;
        return KALMAN_OK;
    }
    // fixed_loop returns null when no specialised loop exists for this (n, m); the generic loop
    // handles that case.
    if (const kf::loop_fn loop = kf::fixed_loop(kf::fixed_loops, n, m))
        return loop(in, s, out, shocks);
    return kf::generic_loop(in, s, out, shocks);
}
