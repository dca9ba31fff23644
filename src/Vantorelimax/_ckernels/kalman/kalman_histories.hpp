/* What the three _kalman entry points share: the overflow-checked arena
   lengths and the history arrays, arena and result tuple (the linear and
   extended filters fill one kf_outputs record). */
#ifndef VEXAL_KALMAN_HISTORIES_HPP
#define VEXAL_KALMAN_HISTORIES_HPP

#include <initializer_list>
#include <span>

#include "_python/vexal_py.hpp"
#include "kalman/kalman.h"
#include "kalman/kf_arena.hpp"

namespace vexal::py::kalman {

/* ---- arena lengths ---- */

/* The length of an arena from the walk of its layout without a buffer
   (kf_arena.hpp), or -1 with ValueError set. When the exact count overflows
   i64 the arena is an array NumPy could not make either: raise what np.empty
   raises for a length whose byte size does not fit. */
inline int arena_len(const vexal::arena_cursor<f64> &walk, i64 *out) {
    if (walk.overflowed()) {
        PyErr_SetString(PyExc_ValueError,
                        "array is too big; `arr.size * arr.dtype.itemsize` is larger than the "
                        "maximum possible size.");
        return -1;
    }
    *out = walk.size();
    return 0;
}

inline int kf_arena_len(i64 n, i64 m, i64 k, i64 *out) {
    return arena_len(vexal::kf::count<vexal::kf::Slices>(n, m, k), out);
}

inline int ekf_arena_len(i64 n, i64 m, i64 k, i64 *out) {
    return arena_len(vexal::kf::count<vexal::ekf::Slices>(n, m, k), out);
}

inline int ukf_arena_len(i64 ns, i64 nc, i64 ne, i64 no, i64 *out) {
    return arena_len(vexal::kf::count<vexal::ukf::Slices>(ns, nc, ne, no), out);
}

/* ---- histories ---- */

/* The shape of one history array: its rows (the periods kept), then one or
   two extents. */
struct HistoryShape {
    i64 dims[3];
    int ndim;
    constexpr HistoryShape(i64 rows, i64 a) : dims{rows, a, 0}, ndim(2) {}
    constexpr HistoryShape(i64 rows, i64 a, i64 b) : dims{rows, a, b}, ndim(3) {}
    std::span<const i64> extents() const { return {dims, static_cast<size_t>(ndim)}; }
};

/* The N history arrays of an entry point, in result order, and its arena. */
template <int N> struct Histories {
    Ref arr[N];
    View view[N];
    i64 rows[N] = {};
    Ref arena;
    View arena_view;

    /* New zero histories allocated one after another in result order, then
       the uninitialised arena of the length arena_len(&len) gives (only now:
       NumPy has refused negative and oversized dimensions by then); the views
       are taken only after every allocation. */
    template <class ArenaLen> int allocate(const HistoryShape (&shapes)[N], ArenaLen arena_len) {
        for (int i = 0; i < N; ++i) {
            rows[i] = shapes[i].dims[0];
            if (!(arr[i] = Ref(np_alloc("zeros", shapes[i].extents())))) return -1;
        }
        i64 len;
        if (arena_len(&len) < 0 || !(arena = Ref(np_alloc("empty", {len})))) return -1;
        for (int i = 0; i < N; ++i)
            if (view[i].attach(arr[i].get(), shapes[i].ndim, true) < 0) return -1;
        return arena_view.attach(arena.get(), 1, true);
    }

    /* History i as the kernel takes it: null when it has no rows. */
    f64 *out(int i) const { return rows[i] > 0 ? view[i].f() : nullptr; }

    /* (status, (histories..., loglik)). */
    PyObject *result(i64 status, f64 loglik) const {
        Ref st(PyLong_FromLongLong(status));
        Ref ll(st ? PyFloat_FromDouble(loglik) : nullptr);
        if (!ll) return nullptr;
        Ref out(PyTuple_New(N + 1));
        if (!out) return nullptr;
        for (int i = 0; i < N; ++i) PyTuple_SET_ITEM(out.get(), i, Py_NewRef(arr[i].get()));
        PyTuple_SET_ITEM(out.get(), N, ll.release());
        return PyTuple_Pack(2, st.get(), out.get());
    }
};

/* The histories of the linear and extended filters: x_pred, x_filt, P_pred,
   P_filt, y_pred, y_filt, innov, std_innov and S of hist_T rows, eps_hat of
   shock_T rows. */
struct KfHistories : Histories<10> {
    int allocate(i64 hist_T, i64 shock_T, i64 n, i64 m, i64 k,
                 int (*arena_len)(i64, i64, i64, i64 *)) {
        const i64 h = hist_T;
        return Histories::allocate({{h, n},
                                    {h, n},
                                    {h, n, n},
                                    {h, n, n},
                                    {h, m},
                                    {h, m},
                                    {h, m},
                                    {h, m},
                                    {h, m, m},
                                    {shock_T, k}},
                                   [&](i64 *len) { return arena_len(n, m, k, len); });
    }

    kf_outputs outputs(f64 *loglik) const {
        kf_outputs o;
        f64 **slots[10] = {&o.x_pred, &o.x_filt, &o.P_pred,    &o.P_filt, &o.y_pred,
                           &o.y_filt, &o.innov,  &o.std_innov, &o.S,      &o.eps_hat};
        for (int i = 0; i < 10; ++i) *slots[i] = out(i);
        o.loglik = loglik;
        return o;
    }
};

}  // namespace vexal::py::kalman

#endif
