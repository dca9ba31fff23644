/* Second-order terms and state-space form of a solved model and its
   simulation: the quadratic and risk terms, assembly, the linear recursion,
   affine observations and the pruned second-order recursion. */
#ifndef VEXAL_CORE_H
#define VEXAL_CORE_H

#include "_common/vexal_complex.h"

/* Observables of one period: (model values, parameters, out). */
typedef void (*vexal_measurement_fn)(f64 *x, f64 *params, f64 *out);

/* A = [[Re p, 0], [Re(f.p), 0]], B = [[I_(n_exog); 0], [Re f[:, :n_exog]]];
   requires 0 <= n_exog <= n_state. */
VEXAL_API void vexal_assemble_state_space(const c128 *p, const c128 *f, i64 n_state, i64 n_control,
                                          i64 n_exog, f64 *A, f64 *B);
/* out[t] = A.out[t-1] + B.shock[t], out[-1] = x0. */
VEXAL_API void vexal_simulate_linear_states(const f64 *A, const f64 *B, const f64 *x0,
                                            const f64 *shock, f64 *out, i64 T, i64 n, i64 k);
/* out[t] = C.states[t] + d. */
VEXAL_API void vexal_affine_observations(const f64 *states, const f64 *C, const f64 *d, f64 *out,
                                         i64 T, i64 m, i64 n);
/* Pruned second-order simulation in deviations from the steady state.
   0, or -1 when the scratch block cannot be allocated. */
VEXAL_API i64 vexal_simulate_second_order_pruned(const f64 *hx, const f64 *gx, const f64 *bx,
                                                 const f64 *hxx, const f64 *gxx, const f64 *hss,
                                                 const f64 *gss, const f64 *x0, const f64 *shock,
                                                 i64 T, i64 nx, i64 ny, i64 n_exog, f64 *x_out,
                                                 f64 *y_out);

/* Quadratic terms of the policy and transition: gxx (ny x nx x nx) and hxx
   (nx x nx x nx), both halves of every symmetric pair, from the Jacobians a, b
   (n x n), the residual Hessian f_xx (n x 2n x 2n), gx (ny x nx) and hx (nx x nx);
   ny = n - nx. 0; -1 no memory, an empty system or a failed solve; -2 singular. */
VEXAL_API i64 vexal_second_order(const f64 *a, const f64 *b, const f64 *f_xx, const f64 *gx,
                                 const f64 *hx, i64 n, i64 nx, f64 *gxx, f64 *hxx);
/* Risk corrections gss (ny) and hss (nx) for shocks loading on the states by
   eta (nx x ne). Statuses as vexal_second_order. */
VEXAL_API i64 vexal_second_order_risk(const f64 *a, const f64 *b, const f64 *f_xx, const f64 *gx,
                                      const f64 *gxx, const f64 *eta, i64 n, i64 nx, i64 ne,
                                      f64 *gss, f64 *hss);

#endif
