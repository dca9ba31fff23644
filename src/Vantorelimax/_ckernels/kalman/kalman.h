/* Kalman filter records, arena sizers, the linear filter and its building
   blocks. Every array is row-major f64; histories hold one row per period. */
#ifndef VEXAL_KALMAN_H
#define VEXAL_KALMAN_H

#include "_common/vexal_common.h"

/* Measurement function or Jacobian: writes into out from a state and parameters. */
typedef void (*meas_fn)(const f64 *VEXAL_RESTRICT x, const f64 *VEXAL_RESTRICT params, f64 *out);

typedef struct kf_inputs {
    i64 n, m, k, T;
    const f64 *A;  /* n x n */
    const f64 *B;  /* n x k */
    const f64 *C;  /* m x n */
    const f64 *d;  /* m */
    const f64 *Q;  /* k x k */
    const f64 *R;  /* m x m */
    const f64 *y;  /* T x m, null when T <= 0 */
    const f64 *x0; /* n */
    const f64 *P0; /* n x n */
    int symmetrize;
    f64 jitter;
    int return_shocks;
    int store_history;
} kf_inputs;

typedef struct kf_outputs {
    f64 *x_pred;    /* T x n */
    f64 *x_filt;    /* T x n */
    f64 *P_pred;    /* T x n x n */
    f64 *P_filt;    /* T x n x n */
    f64 *y_pred;    /* T x m */
    f64 *y_filt;    /* T x m */
    f64 *innov;     /* T x m */
    f64 *std_innov; /* T x m */
    f64 *S;         /* T x m x m */
    f64 *eps_hat;   /* T x k */
    f64 *loglik;    /* one value, always written */
} kf_outputs;

typedef struct ekf_inputs {
    meas_fn meas;
    meas_fn jac;
    const f64 *A;
    const f64 *B;
    const f64 *calib_params;
    const f64 *Q;
    const f64 *R;
    const f64 *y;
    const f64 *x0;
    const f64 *P0;
    i64 T, n, m, k, n_par;
    f64 jitter;
    int symmetrize;
    int compute_y_filt;
    int return_shocks;
    int store_history;
} ekf_inputs;

typedef kf_outputs ekf_outputs;

typedef struct ukf_inputs {
    meas_fn meas;
    const f64 *hx;
    const f64 *gx;
    const f64 *bx;
    const f64 *hxx;
    const f64 *gxx;
    const f64 *hss;
    const f64 *gss;
    const f64 *steady_state;
    const f64 *params;
    const f64 *Q;
    const f64 *R;
    const f64 *obs;
    const f64 *z0;
    const f64 *P0;
    i64 T, n_state, n_ctrl, n_exog, n_obs, n_params;
    f64 alpha, beta, kappa, jitter;
    int symmetrize;
    int store_history;
} ukf_inputs;

typedef struct ukf_outputs {
    f64 *x1_pred;
    f64 *x2_pred;
    f64 *x1_filt;
    f64 *x2_filt;
    f64 *x_pred;
    f64 *x_filt;
    f64 *P_pred;
    f64 *P_filt;
    f64 *y_pred;
    f64 *y_filt;
    f64 *innov;
    f64 *std_innov;
    f64 *S;
    f64 *loglik;
} ukf_outputs;

/* ---- statuses of the three filters (the unscented filter returns them as i64) ---- */
enum {
    KALMAN_OK = 0,
    /* unscented: no measurement function, no states or no observables; nothing written */
    KALMAN_INVALID_INPUT = -2,
    /* a covariance not positive definite even with the jitter (the unscented
       filter after its retry); loglik and the rows of the completed periods written */
    KALMAN_NOT_POSITIVE_DEFINITE = -3,
    /* unscented: sigma-point scale or weights not positive or not finite; nothing written */
    KALMAN_INVALID_SCALE = -3
};

/* ---- sizers ---- */
VEXAL_API arena_size kf_arena_size(const i64 n, const i64 m, const i64 k);
VEXAL_API arena_size ekf_arena_size(const i64 n, const i64 m, const i64 k);
VEXAL_API arena_size ukf_arena_size(const i64 n_state, const i64 n_ctrl, const i64 n_exog,
                                    const i64 n_obs);

/* ---- linear filter: KALMAN_OK, or KALMAN_NOT_POSITIVE_DEFINITE when an
   innovation covariance is not positive definite even with the jitter, as
   judged on it scaled to a near-unit diagonal (whatever the units of each
   series; a NaN passes through to the log-likelihood) ---- */
VEXAL_API int kf_hot_loop(const kf_inputs *in, f64 *arena, kf_outputs *out);

/* ---- extended filter: KALMAN_OK or KALMAN_NOT_POSITIVE_DEFINITE, judged
   as in the linear filter ---- */
VEXAL_API int ekf_hot_loop(const ekf_inputs *in, f64 *arena, ekf_outputs *out);

/* ---- unscented pruned filter: KALMAN_OK, KALMAN_INVALID_INPUT,
   KALMAN_INVALID_SCALE or KALMAN_NOT_POSITIVE_DEFINITE ---- */
VEXAL_API i64 ukf_hot_loop(const ukf_inputs *in, f64 *arena, ukf_outputs *out);

/* ---- building blocks ---- */
VEXAL_API void kf_row_minus_vec(const f64 *VEXAL_RESTRICT A, i64 row, const f64 *VEXAL_RESTRICT x,
                                f64 *VEXAL_RESTRICT out, i64 m);
VEXAL_API void kf_chol_solve_row(const f64 *VEXAL_RESTRICT L, const f64 *VEXAL_RESTRICT B, i64 row,
                                 f64 *VEXAL_RESTRICT fbuf, f64 *VEXAL_RESTRICT bbuf,
                                 f64 *VEXAL_RESTRICT out, i64 n);
VEXAL_API void kf_predict_cov(const f64 *VEXAL_RESTRICT A, const f64 *VEXAL_RESTRICT P_prev,
                              const f64 *VEXAL_RESTRICT BQBT, f64 *VEXAL_RESTRICT temp_nn,
                              f64 *VEXAL_RESTRICT out, i64 n);
VEXAL_API void kf_measurement_cov(const f64 *VEXAL_RESTRICT C, const f64 *VEXAL_RESTRICT P_pred,
                                  const f64 *VEXAL_RESTRICT R, f64 *VEXAL_RESTRICT temp_mn,
                                  f64 *VEXAL_RESTRICT out, i64 n, i64 m);
VEXAL_API void kf_pc_t(const f64 *VEXAL_RESTRICT P_pred, const f64 *VEXAL_RESTRICT C,
                       f64 *VEXAL_RESTRICT out, i64 n, i64 m);
VEXAL_API void kf_gain_from_pc_t(const f64 *VEXAL_RESTRICT L, const f64 *VEXAL_RESTRICT PCt,
                                 f64 *VEXAL_RESTRICT fbuf, f64 *VEXAL_RESTRICT bbuf,
                                 f64 *VEXAL_RESTRICT out, i64 n, i64 m);
VEXAL_API void kf_state_update(const f64 *VEXAL_RESTRICT x_pred, const f64 *VEXAL_RESTRICT K,
                               const f64 *VEXAL_RESTRICT v, f64 *VEXAL_RESTRICT out, i64 n, i64 m);
VEXAL_API void kf_identity_minus(const f64 *VEXAL_RESTRICT A, f64 *VEXAL_RESTRICT out, i64 n);
VEXAL_API void kf_joseph_cov(const f64 *VEXAL_RESTRICT K, const f64 *VEXAL_RESTRICT C,
                             const f64 *VEXAL_RESTRICT P_pred, const f64 *VEXAL_RESTRICT R,
                             f64 *VEXAL_RESTRICT KC, f64 *VEXAL_RESTRICT I_minus_KC,
                             f64 *VEXAL_RESTRICT temp_nn, f64 *VEXAL_RESTRICT temp_nm,
                             f64 *VEXAL_RESTRICT out, i64 n, i64 m);
VEXAL_API void kf_build_bqbt(const f64 *VEXAL_RESTRICT B, const f64 *VEXAL_RESTRICT Q,
                             f64 *VEXAL_RESTRICT temp_nk, f64 *VEXAL_RESTRICT out, i64 n, i64 k);
VEXAL_API void kf_build_shock_projection(const f64 *VEXAL_RESTRICT B, const f64 *VEXAL_RESTRICT C,
                                         const f64 *VEXAL_RESTRICT Q, f64 *VEXAL_RESTRICT temp_km,
                                         f64 *VEXAL_RESTRICT out, i64 n, i64 k, i64 m);

#endif
