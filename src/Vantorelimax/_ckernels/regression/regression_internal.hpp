// Internals the regression solvers share with the Monte Carlo regression
// steps: fill and copy, the work layout of the elastic-net degrees of freedom
// (the steps size their rows with it) and the objective of the penalty grids.
#ifndef VEXAL_REGRESSION_INTERNAL_HPP
#define VEXAL_REGRESSION_INTERNAL_HPP

#include <cmath>
#include <cstring>
#include <limits>

#include "_common/vexal_arena.hpp"
#include "_common/vexal_common.h"
#include "regression/regression.h"

namespace vexal::regression {

inline void fill(f64 *x, i64 n, f64 v) {
    for (i64 i = 0; i < n; ++i) x[i] = v;
}

inline void copy(f64 *dst, const f64 *src, i64 n) {
    if (n > 0) std::memcpy(dst, src, sizeof(f64) * (size_t)n);
}

// vexal_en_active_dof's work (3k*k + k): G_active, pen, L k x k each, col k.
struct en_dof_work {
    f64 *G_active, *pen, *L, *col;
};

inline void en_dof_work_layout(arena_cursor<f64> &c, i64 k, en_dof_work &s) {
    c.take(s.G_active, k, k);
    c.take(s.pen, k, k);
    c.take(s.L, k, k);
    c.take(s.col, k);
}

// Objective of a penalty grid for rss and dof degrees of freedom:
// REGRESSION_CRIT_LOSS the rss itself; AIC n log(rss/n) + 2 dof; any other
// criterion BIC n log(rss/n) + log(n) dof. A perfect fit (rss <= 0) is -inf
// under AIC and BIC.
inline f64 grid_objective(i64 criterion, f64 rss, i64 n, f64 dof) {
    if (criterion == REGRESSION_CRIT_LOSS) return rss;
    if (rss <= 0.0) return -std::numeric_limits<f64>::infinity();
    const f64 nf = (f64)n;
    const f64 base = nf * std::log(rss / nf);
    if (criterion == REGRESSION_CRIT_AIC) return base + 2.0 * dof;
    return base + std::log(nf) * dof;
}

}  // namespace vexal::regression

#endif
