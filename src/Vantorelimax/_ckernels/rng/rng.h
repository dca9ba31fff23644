/* Generic standard normal and uniform fills from any caller-supplied NumPy
   bit generator, and the NumPy distribution functions they call. */
#ifndef VEXAL_RNG_H
#define VEXAL_RNG_H

#include <stdint.h>

#include "_common/vexal_common.h"
#include "numpy/random/bitgen.h"

#ifdef __cplusplus
extern "C" {
#endif

VEXAL_API void vexal_rng_standard_normal_fill(bitgen_t *bg, i64 n, f64 *out);
VEXAL_API void vexal_rng_standard_uniform_fill(bitgen_t *bg, i64 n, f64 *out);

/* From NumPy's npyrandom library (numpy/random/distributions.h, whose own
   header needs Python.h; npy_intp is intptr_t on every supported platform). */
void random_standard_normal_fill(bitgen_t *bitgen_state, intptr_t cnt, double *out);
void random_standard_uniform_fill(bitgen_t *bitgen_state, intptr_t cnt, double *out);

#ifdef __cplusplus
}
#endif

#endif
