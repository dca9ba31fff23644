// The Ljung-Box arena: the centred series, then the autocorrelations up to the
// lag that the statistic uses. vexal_lb_arena_size walks it; the Monte Carlo
// test step carves its work row with it.
#ifndef VEXAL_DIAG_LJUNG_BOX_ARENA_HPP
#define VEXAL_DIAG_LJUNG_BOX_ARENA_HPP

#include "_common/vexal_arena.hpp"
#include "_common/vexal_common.h"

namespace vexal::diag {

// z max(n, 0), then acorr min(max(L, 0), max(n - 1, 0)) + 1: lags beyond
// n - 1 are cut to it.
inline void lb_layout(arena_cursor<f64> &c, i64 n, i64 L, f64 *&z, f64 *&acorr) {
    const i64 lags = L > 0 ? L : 0, most = n > 1 ? n - 1 : 0;
    c.take(z, n > 0 ? n : 0);
    c.take(acorr, (lags < most ? lags : most) + 1);
}

}  // namespace vexal::diag

#endif
