/* Call probe: forwards its arguments to a caller-supplied function. */
#ifndef VEXAL_SPIKE_H
#define VEXAL_SPIKE_H

#include "_common/vexal_complex.h"

typedef void (*spike_residual_fn)(const c128 *a, const c128 *b, c128 *out, i64 n);

/* fn(a, b, out, n), nothing more. */
VEXAL_API void spike_call(spike_residual_fn fn, const c128 *a, const c128 *b, c128 *out, i64 n);

#endif
