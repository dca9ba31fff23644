// One cursor for every scratch layout. A layout is a function that takes its
// slices, in order, from a cursor: over a buffer the cursor hands out
// consecutive slices, without one it only counts, so a layout's sizer is the
// same walk as its carve and the two cannot drift apart. Counts are kept in
// wrapping 64-bit arithmetic (which fixes what a sizer returns for impossible
// dimensions), and the cursor records whether the exact count overflowed, for
// callers that must refuse such sizes.
#ifndef VEXAL_ARENA_HPP
#define VEXAL_ARENA_HPP

#include "_common/vexal_common.h"

namespace vexal {

// a*b, a+b and a-b modulo 2^64: defined for every argument, and what the sizers'
// polynomials give in two's complement.
inline i64 wrap_mul(i64 a, i64 b) { return (i64)((u64)a * (u64)b); }
inline i64 wrap_add(i64 a, i64 b) { return (i64)((u64)a + (u64)b); }
inline i64 wrap_sub(i64 a, i64 b) { return (i64)((u64)a - (u64)b); }

template <class T> class arena_cursor {
    T *base_;
    i64 used_ = 0;
    bool overflow_ = false;

  public:
    // Without a base the cursor only counts and every slice is null.
    explicit arena_cursor(T *base = nullptr) : base_(base) {}

    // The next slice, of len * dims... elements.
    template <class... D> T *take(i64 len, D... dims) {
        bool ov = false;
        ((ov |= __builtin_mul_overflow(len, (i64)dims, &len)), ...);
        T *slice = base_ ? base_ + used_ : nullptr;
        ov |= __builtin_add_overflow(used_, len, &used_);
        overflow_ |= ov;
        return slice;
    }
    template <class... D> void take(T *&slot, i64 len, D... dims) { slot = take(len, dims...); }

    // Elements taken so far (wrapped), and whether the exact count overflowed.
    i64 size() const { return used_; }
    bool overflowed() const { return overflow_; }
};

// What a layout takes when walked without buffers, as an arena_size:
// layout(float_cursor, int_cursor) with a float cursor of element type T
// (const f64 for a layout over read-only blocks).
template <class T = f64, class Layout> inline arena_size walked_size(Layout layout) {
    arena_cursor<T> f;
    arena_cursor<i64> i;
    layout(f, i);
    return make_sizer(f.size(), i.size());
}

}  // namespace vexal

#endif
