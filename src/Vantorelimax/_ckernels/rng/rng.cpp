// Generic fills through NumPy's distribution library on a caller's bitgen_t.
#include "rng/rng.h"

VEXAL_API void vexal_rng_standard_normal_fill(bitgen_t *bg, i64 n, f64 *out) {
    if (n > 0) random_standard_normal_fill(bg, static_cast<intptr_t>(n), out);
}

VEXAL_API void vexal_rng_standard_uniform_fill(bitgen_t *bg, i64 n, f64 *out) {
    if (n > 0) random_standard_uniform_fill(bg, static_cast<intptr_t>(n), out);
}
