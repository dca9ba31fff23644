// The partition of L-BFGS-B's work array wa, in this order: ws, wy (n x m
// each), sy, ss, wt (m x m each), wn, snd (2m x 2m each), z, r, d, t, xp (n
// each), wa (8m). setulb keeps the slices' offsets in isave; the driver
// allocates the whole, 2mn + 5n + 11m^2 + 8m doubles.
#ifndef VEXAL_OPTIM_LBFGSB_WORK_HPP
#define VEXAL_OPTIM_LBFGSB_WORK_HPP

#include "_common/vexal_arena.hpp"
#include "_common/vexal_common.h"

namespace vexal::optim {

constexpr int kWaSlices = 13;

// Offsets of the slices (wrapping, so that invalid n or m are reported by
// setulb's input checks, never by undefined overflow), the total, and whether
// the exact total overflowed.
struct wa_partition {
    i64 offset[kWaSlices];
    i64 size;
    bool overflowed;
};

inline wa_partition wa_partition_of(i64 n, i64 m) {
    arena_cursor<f64> c;
    wa_partition p;
    int k = 0;
    auto slice = [&](i64 len, i64 dim) {
        p.offset[k++] = c.size();
        c.take(len, dim);
    };
    const i64 m2 = wrap_mul(2, m);
    slice(m, n);    // ws
    slice(m, n);    // wy
    slice(m, m);    // sy
    slice(m, m);    // ss
    slice(m, m);    // wt
    slice(m2, m2);  // wn
    slice(m2, m2);  // snd
    slice(n, 1);    // z
    slice(n, 1);    // r
    slice(n, 1);    // d
    slice(n, 1);    // t
    slice(n, 1);    // xp
    slice(8, m);    // wa
    p.size = c.size();
    p.overflowed = c.overflowed();
    return p;
}

}  // namespace vexal::optim

#endif
