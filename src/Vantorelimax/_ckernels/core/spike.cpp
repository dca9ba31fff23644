// Call probe: the cost of one call through a caller-supplied function address.
#include "core/spike.h"

void spike_call(spike_residual_fn fn, const c128 *a, const c128 *b, c128 *out, i64 n) {
    fn(a, b, out, n);
}
