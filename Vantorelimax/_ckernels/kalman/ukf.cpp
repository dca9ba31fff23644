// Unscented Kalman filter on the pruned second-order state z = [x1; x2]: sigma
// points through the exact pruned transition and the caller's measurement.
#include <cmath>
#include <cstring>
#include <limits>

#include "kalman.h"
#include "vexal_linalg.h"

#define RS VEXAL_RESTRICT

namespace {

constexpr f64 kLog2Pi = 1.8378770664093453;
constexpr f64 kRetryScale = 1e-10;

// Sigma-point weights of one call.
struct Weights {
    f64 gamma, w0_m, w0_c, wi;
};

// Cholesky of P (order n) into L; on failure retries once with the jitter
// raised by 1e-10 times the largest positive diagonal entry of P.
bool ukf_chol_auto(const f64 *RS P, f64 jitter, f64 *RS L, i64 n) {
    if (vexal_chol(P, jitter, L, n) == 0) return true;
    f64 scale_P = 0.0;
    for (i64 i = 0; i < n; ++i)
        if (P[i * n + i] > scale_P) scale_P = P[i * n + i];  // NaN never counts
    return vexal_chol(P, jitter + kRetryScale * scale_P, L, n) == 0;
}

// Row 0 the mean, rows 1 + c and 1 + nz + c the mean plus and minus gamma times
// column c of the lower factor L.
void ukf_build_sigma_points(const f64 *RS mean, const f64 *RS L, f64 gamma, f64 *RS sigma, i64 nz) {
    std::memcpy(sigma, mean, sizeof(f64) * (size_t)nz);
    for (i64 c = 0; c < nz; ++c) {
        f64 *RS plus = sigma + (1 + c) * nz;
        f64 *RS minus = sigma + (1 + nz + c) * nz;
        for (i64 j = 0; j < nz; ++j) {
            const f64 s = gamma * L[j * nz + c];
            plus[j] = mean[j] + s;
            minus[j] = mean[j] - s;
        }
    }
}

// Pruned transition of one point: x1' = hx x1, x2' = hss/2 + hx x2 + hxx(x1 x1)/2.
void ukf_pruned_transition(const ukf_inputs *in, const f64 *RS z, f64 *RS out, i64 ns) {
    const f64 *RS x1 = z;
    const f64 *RS x2 = z + ns;
    const f64 *RS hx = in->hx;
    const f64 *RS hxx = in->hxx;
    const f64 *RS hss = in->hss;
    for (i64 i = 0; i < ns; ++i) {
        const f64 *RS hxi = hx + i * ns;
        f64 a1 = 0.0, a2 = 0.0;
        for (i64 j = 0; j < ns; ++j) {
            a1 += hxi[j] * x1[j];
            a2 += hxi[j] * x2[j];
        }
        const f64 *RS hxxi = hxx + i * ns * ns;
        f64 q = 0.0;
        for (i64 j = 0; j < ns; ++j) {
            const f64 *RS h = hxxi + j * ns;
            f64 s = 0.0;
            for (i64 k = 0; k < ns; ++k) s += h[k] * x1[k];
            q += x1[j] * s;
        }
        out[i] = a1;
        out[ns + i] = 0.5 * hss[i] + a2 + 0.5 * q;
    }
}

// out = w0_m * row 0 + wi * (sum of rows 1..n_sig-1), rows of length len.
void ukf_weighted_mean(const f64 *RS rows, i64 n_sig, i64 len, const Weights &w, f64 *RS out) {
    for (i64 j = 0; j < len; ++j) out[j] = 0.0;
    for (i64 r = 1; r < n_sig; ++r) {
        const f64 *RS row = rows + r * len;
        for (i64 j = 0; j < len; ++j) out[j] += row[j];
    }
    for (i64 j = 0; j < len; ++j) out[j] = w.w0_m * rows[j] + w.wi * out[j];
}

// P = sum_r w_r (row r - mean)(row r - mean)', w_0 = w0_c and w_r = wi otherwise.
void ukf_weighted_cov(const f64 *RS rows, const f64 *RS mean, i64 n_sig, i64 len, const Weights &w,
                      f64 *RS P) {
    vexal_zero_mat(P, len, len);
    for (i64 r = 0; r < n_sig; ++r) {
        const f64 wr = r == 0 ? w.w0_c : w.wi;
        const f64 *RS row = rows + r * len;
        for (i64 i = 0; i < len; ++i) {
            const f64 di = wr * (row[i] - mean[i]);
            f64 *RS Pi = P + i * len;
            for (i64 j = 0; j < len; ++j) Pi[j] += di * (row[j] - mean[j]);
        }
    }
}

// Process noise enters the x1 block only.
void ukf_add_process_cov(const f64 *RS BQBT, f64 *RS P, i64 ns) {
    const i64 nz = 2 * ns;
    for (i64 i = 0; i < ns; ++i)
        for (i64 j = 0; j < ns; ++j) P[i * nz + j] += BQBT[i * ns + j];
}

// Control levels ss + gss/2 + gx (x1 + x2) + gxx(x1 x1 + P11)/2, with P11 the x1
// block of P (null: no covariance term).
void control_levels(const ukf_inputs *in, const f64 *RS x1, const f64 *RS x2, const f64 *RS P,
                    f64 *RS out, i64 ns, i64 nc) {
    const i64 nz = 2 * ns;
    const f64 *RS ss = in->steady_state + ns;
    for (i64 i = 0; i < nc; ++i) {
        const f64 *RS gxi = in->gx + i * ns;
        f64 lin = 0.0;
        for (i64 j = 0; j < ns; ++j) lin += gxi[j] * (x1[j] + x2[j]);
        const f64 *RS gxxi = in->gxx + i * ns * ns;
        f64 q = 0.0;
        for (i64 j = 0; j < ns; ++j) {
            const f64 *RS g = gxxi + j * ns;
            f64 s = 0.0;
            if (P) {
                const f64 *RS Pj = P + j * nz;
                for (i64 k = 0; k < ns; ++k) s += g[k] * (Pj[k] + x1[j] * x1[k]);
                q += s;
            } else {
                for (i64 k = 0; k < ns; ++k) s += g[k] * x1[k];
                q += x1[j] * s;
            }
        }
        out[i] = ss[i] + 0.5 * in->gss[i] + lin + 0.5 * q;
    }
}

// Model variables in levels of one pruned point: states, then controls.
void ukf_project_vars(const ukf_inputs *in, const f64 *RS z, f64 *RS vars, i64 ns, i64 nc) {
    const f64 *RS x1 = z;
    const f64 *RS x2 = z + ns;
    for (i64 i = 0; i < ns; ++i) vars[i] = in->steady_state[i] + x1[i] + x2[i];
    control_levels(in, x1, x2, nullptr, vars + ns, ns, nc);
}

// Measures every sigma row, in row order, through the caller's callback.
void ukf_eval_measurement_sigma(const ukf_inputs *in, const f64 *RS sigma, f64 *RS vars, f64 *RS sigma_y,
                                i64 n_sig, i64 ns, i64 nc, i64 no) {
    const i64 nz = 2 * ns;
    for (i64 r = 0; r < n_sig; ++r) {
        ukf_project_vars(in, sigma + r * nz, vars, ns, nc);
        in->meas(vars, in->params, sigma_y + r * no);
    }
}

// Innovation covariance S (no x no) and state-observation cross covariance Pzy (nz x no).
void ukf_weighted_meas_cov_cross(const f64 *RS sigma_y, const f64 *RS y_pred, const f64 *RS sigma_z,
                                 const f64 *RS z_pred, i64 n_sig, i64 nz, i64 no, const Weights &w,
                                 f64 *RS S, f64 *RS Pzy) {
    vexal_zero_mat(S, no, no);
    vexal_zero_mat(Pzy, nz, no);
    for (i64 r = 0; r < n_sig; ++r) {
        const f64 wr = r == 0 ? w.w0_c : w.wi;
        const f64 *RS yr = sigma_y + r * no;
        const f64 *RS zr = sigma_z + r * nz;
        for (i64 i = 0; i < no; ++i) {
            const f64 di = wr * (yr[i] - y_pred[i]);
            f64 *RS Si = S + i * no;
            for (i64 j = 0; j < no; ++j) Si[j] += di * (yr[j] - y_pred[j]);
        }
        for (i64 i = 0; i < nz; ++i) {
            const f64 di = wr * (zr[i] - z_pred[i]);
            f64 *RS Pi = Pzy + i * no;
            for (i64 j = 0; j < no; ++j) Pi[j] += di * (yr[j] - y_pred[j]);
        }
    }
}

// P_filt = P_pred - K Pzy'.
void ukf_cov_update(const f64 *RS P_pred, const f64 *RS K, const f64 *RS Pzy, f64 *RS out, i64 nz,
                    i64 no) {
    for (i64 i = 0; i < nz; ++i) {
        const f64 *RS Ki = K + i * no;
        for (i64 j = 0; j < nz; ++j) {
            const f64 *RS Pj = Pzy + j * no;
            f64 s = 0.0;
            for (i64 l = 0; l < no; ++l) s += Ki[l] * Pj[l];
            out[i * nz + j] = P_pred[i * nz + j] - s;
        }
    }
}

}  // namespace

// Row t of the x1, x2 and level histories from one pruned state; control levels
// take the expectation of x1 x1' under the filter's Gaussian, P11 + x1 x1'.
__attribute__((noinline)) static void ukf_store_history(const ukf_inputs *in, const f64 *RS z, const f64 *RS P,
                                                        f64 *RS x1, f64 *RS x2, f64 *RS x, i64 t) {
    const i64 ns = in->n_state, nc = in->n_ctrl > 0 ? in->n_ctrl : 0, nv = ns + nc;
    std::memcpy(x1 + t * ns, z, sizeof(f64) * (size_t)ns);
    std::memcpy(x2 + t * ns, z + ns, sizeof(f64) * (size_t)ns);
    f64 *RS row = x + t * nv;
    for (i64 i = 0; i < ns; ++i) row[i] = z[i] + in->steady_state[i] + z[ns + i];
    control_levels(in, z, z + ns, P, row + ns, ns, nc);
}

i64 ukf_hot_loop(const ukf_inputs *in, f64 *arena, ukf_outputs *out) {
    const i64 ns = in->n_state, no = in->n_obs;
    i64 nz;
    if (in->meas == nullptr || ns <= 0 || no <= 0 || __builtin_mul_overflow(ns, (i64)2, &nz) || nz <= 0)
        return -2;
    // Empty control and shock blocks are never read (negative counts act as 0).
    const i64 nc = in->n_ctrl > 0 ? in->n_ctrl : 0;
    const i64 ne = in->n_exog > 0 ? in->n_exog : 0;
    const f64 a2 = in->alpha * in->alpha;
    const f64 scale = a2 * ((f64)nz + in->kappa);
    if (!(scale > 0.0) || !(std::fabs(scale) <= std::numeric_limits<f64>::max())) return -3;
    const f64 lambda = scale - (f64)nz;
    Weights w;
    w.gamma = std::sqrt(scale);
    w.w0_m = lambda / scale;
    w.w0_c = ((in->beta + 1.0) - a2) + w.w0_m;
    w.wi = 1.0 / (scale + scale);
    // A positive scale can still be so small (alpha about 1e-155 or less) that
    // lambda/scale or 1/(2 scale) overflows: such weights would turn every
    // moment into NaN, so they are rejected like a scale that is not positive.
    if (!std::isfinite(lambda) || !std::isfinite(w.gamma) || !std::isfinite(w.w0_m) ||
        !std::isfinite(w.w0_c) || !std::isfinite(w.wi))
        return -3;
    const f64 const_term = (f64)no * kLog2Pi;
    const i64 n_sig = 2 * nz + 1, nv = ns + nc, T = in->T;

    // Arena carve, in slice order.
    f64 *a = arena;
    auto take = [&a](i64 len) {
        f64 *p = a;
        a += len;
        return p;
    };
    f64 *z_prev = take(nz), *z_pred = take(nz), *z_filt = take(nz);
    f64 *P_prev = take(nz * nz), *P_pred = take(nz * nz), *P_filt = take(nz * nz), *P_chol = take(nz * nz);
    f64 *sigma_z = take(n_sig * nz), *sigma_z_next = take(n_sig * nz), *sigma_y = take(n_sig * no);
    f64 *BQBT = take(ns * ns), *temp_nk = take(ns * ne);
    f64 *y_pred = take(no), *innov = take(no), *std_innov = take(no), *S_inv_v = take(no);
    f64 *solve_f = take(no), *solve_b = take(no);
    f64 *S = take(no * no), *L = take(no * no);
    f64 *Pzy = take(nz * no), *K = take(nz * no);
    f64 *vars_buf = take(nv);

    std::memcpy(z_prev, in->z0, sizeof(f64) * (size_t)nz);
    std::memcpy(P_prev, in->P0, sizeof(f64) * (size_t)(nz * nz));
    if (ne > 0)
        kf_build_bqbt(in->bx, in->Q, temp_nk, BQBT, ns, ne);
    else
        vexal_zero_mat(BQBT, ns, ns);

    const bool sym = in->symmetrize != 0, hist = in->store_history != 0;
    f64 loglik = 0.0;
    i64 status = 0;
    for (i64 t = 0; t < T; ++t) {
        // Predict: sigma points of the previous filtered state through the transition.
        if (!ukf_chol_auto(P_prev, in->jitter, P_chol, nz)) {
            status = -3;
            break;
        }
        ukf_build_sigma_points(z_prev, P_chol, w.gamma, sigma_z, nz);
        for (i64 r = 0; r < n_sig; ++r) ukf_pruned_transition(in, sigma_z + r * nz, sigma_z_next + r * nz, ns);
        ukf_weighted_mean(sigma_z_next, n_sig, nz, w, z_pred);
        ukf_weighted_cov(sigma_z_next, z_pred, n_sig, nz, w, P_pred);
        ukf_add_process_cov(BQBT, P_pred, ns);
        if (sym) vexal_sym_inplace(P_pred, nz);

        // Measure: fresh sigma points of the prediction through the callback.
        if (!ukf_chol_auto(P_pred, in->jitter, P_chol, nz)) {
            status = -3;
            break;
        }
        ukf_build_sigma_points(z_pred, P_chol, w.gamma, sigma_z, nz);
        ukf_eval_measurement_sigma(in, sigma_z, vars_buf, sigma_y, n_sig, ns, nc, no);
        ukf_weighted_mean(sigma_y, n_sig, no, w, y_pred);
        ukf_weighted_meas_cov_cross(sigma_y, y_pred, sigma_z, z_pred, n_sig, nz, no, w, S, Pzy);
        for (i64 i = 0; i < no * no; ++i) S[i] += in->R[i];
        if (sym) vexal_sym_inplace(S, no);
        kf_row_minus_vec(in->obs, t, y_pred, innov, no);

        // Update.
        if (!ukf_chol_auto(S, in->jitter, L, no)) {
            status = -3;
            break;
        }
        vexal_forward_subst(L, innov, std_innov, no);
        vexal_backward_subst_chol_t(L, std_innov, S_inv_v, no);
        kf_gain_from_pc_t(L, Pzy, solve_f, solve_b, K, nz, no);
        kf_state_update(z_pred, K, innov, z_filt, nz, no);
        ukf_cov_update(P_pred, K, Pzy, P_filt, nz, no);
        if (sym) vexal_sym_inplace(P_filt, nz);
        loglik += -0.5 * (vexal_logdet_from_chol(L, no) + vexal_dot(innov, S_inv_v, no) + const_term);

        if (hist) {
            ukf_store_history(in, z_pred, P_pred, out->x1_pred, out->x2_pred, out->x_pred, t);
            ukf_store_history(in, z_filt, P_filt, out->x1_filt, out->x2_filt, out->x_filt, t);
            std::memcpy(out->P_pred + t * nz * nz, P_pred, sizeof(f64) * (size_t)(nz * nz));
            std::memcpy(out->P_filt + t * nz * nz, P_filt, sizeof(f64) * (size_t)(nz * nz));
            std::memcpy(out->y_pred + t * no, y_pred, sizeof(f64) * (size_t)no);
            in->meas(out->x_filt + t * nv, in->params, out->y_filt + t * no);
            std::memcpy(out->innov + t * no, innov, sizeof(f64) * (size_t)no);
            std::memcpy(out->std_innov + t * no, std_innov, sizeof(f64) * (size_t)no);
            std::memcpy(out->S + t * no * no, S, sizeof(f64) * (size_t)(no * no));
        }
        f64 *tz = z_prev;
        z_prev = z_filt;
        z_filt = tz;
        f64 *tp = P_prev;
        P_prev = P_filt;
        P_filt = tp;
    }
    *out->loglik = loglik;
    return status;
}
