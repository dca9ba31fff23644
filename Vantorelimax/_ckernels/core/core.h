/* State-space form of a solved model and its simulation: assembly, the linear
   recursion, affine observations and the pruned second-order recursion. */
#ifndef VEXAL_CORE_H
#define VEXAL_CORE_H

#include "vexal_complex.h"

/* Observables of one period: (model values, parameters, out). */
typedef void (*vexal_measurement_fn)(f64 *x, f64 *params, f64 *out);

/* A = [[Re p, 0], [Re(f.p), 0]], B = [[I_(n_exog); 0], [Re f[:, :n_exog]]];
   requires 0 <= n_exog <= n_state. */
VEXAL_API void vexal_assemble_state_space(const c128 *p, const c128 *f, i64 n_state, i64 n_control, i64 n_exog,
                                          f64 *A, f64 *B);
/* out[t] = A.out[t-1] + B.shock[t], out[-1] = x0. */
VEXAL_API void vexal_simulate_linear_states(const f64 *A, const f64 *B, const f64 *x0, const f64 *shock, f64 *out,
                                            i64 T, i64 n, i64 k);
/* out[t] = C.states[t] + d. */
VEXAL_API void vexal_affine_observations(const f64 *states, const f64 *C, const f64 *d, f64 *out, i64 T, i64 m,
                                         i64 n);
/* Pruned second-order simulation in deviations from the steady state.
   0, or -1 when the scratch block cannot be allocated. */
VEXAL_API i64 vexal_simulate_second_order_pruned(const f64 *hx, const f64 *gx, const f64 *bx, const f64 *hxx,
                                                 const f64 *gxx, const f64 *hss, const f64 *gss, const f64 *x0,
                                                 const f64 *shock, i64 T, i64 nx, i64 ny, i64 n_exog, f64 *x_out,
                                                 f64 *y_out);

#endif
