/* The history arrays, arena and result tuple shared by the linear and extended
   filter entry points (both fill a kf_outputs record), the overflow-checked
   arena lengths of all three entry points and the exact shape checks. */
#ifndef VEXAL_KALMAN_HISTORIES_HPP
#define VEXAL_KALMAN_HISTORIES_HPP

#include <cstdio>
#include <initializer_list>

#include "kalman/kalman.h"
#include "kalman/kf_arena.hpp"
#include "_python/vexal_py.hpp"

namespace vexal::py {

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

/* ---- shapes ---- */

/* "(3, 3)", "(3,)" */
inline void format_shape(char *buf, size_t cap, const i64 *dims, size_t nd) {
    size_t used = (size_t)std::snprintf(buf, cap, "(");
    for (size_t d = 0; d < nd && used < cap; ++d)
        used += (size_t)std::snprintf(buf + used, cap - used, d ? ", %lld" : "%lld", (long long)dims[d]);
    if (used < cap) std::snprintf(buf + used, cap - used, nd == 1 ? ",)" : ")");
}

/* ValueError "<arg> has shape (a, b), expected (c, d)" unless the view, of
   rank want.size(), has exactly the shape want; with more_rows its first
   extent may also exceed want's. */
inline int require_shape(const View &v, std::initializer_list<i64> want, const char *arg,
                         bool more_rows = false) {
    i64 have[3], need[3];
    size_t nd = 0;
    bool same = true;
    for (i64 w : want) {
        have[nd] = v.shape((int)nd);
        need[nd] = w;
        same = same && (have[nd] == w || (nd == 0 && more_rows && have[nd] > w));
        ++nd;
    }
    if (same) return 0;
    char got_s[96], want_s[96];
    format_shape(got_s, sizeof got_s, have, nd);
    format_shape(want_s, sizeof want_s, need, nd);
    PyErr_Format(PyExc_ValueError, "%s has shape %s, expected %s%s", arg, got_s, want_s,
                 more_rows ? " or more rows" : "");
    return -1;
}

/* ---- histories of the linear and extended filters ---- */

struct KfHistories {
    static constexpr int kCount = 10;
    Ref arr[kCount];  // x_pred, x_filt, P_pred, P_filt, y_pred, y_filt, innov, std_innov, S, eps_hat
    Ref arena;
    View view[kCount], arena_view;
    i64 hist_T = 0, shock_T = 0;

    /* New zero histories (hist_T rows, eps_hat shock_T rows) allocated one after
       another in result order, then the uninitialised arena of the length
       arena_len gives (only now: NumPy has refused negative and oversized
       dimensions by then); the views are taken only after every allocation. */
    int allocate(i64 hist_rows, i64 shock_rows, i64 n, i64 m, i64 k, int (*arena_len)(i64, i64, i64, i64 *)) {
        hist_T = hist_rows;
        shock_T = shock_rows;
        const i64 h = hist_rows;
        i64 len;
        if (!(arr[0] = Ref(np_alloc("zeros", {h, n}))) || !(arr[1] = Ref(np_alloc("zeros", {h, n}))) ||
            !(arr[2] = Ref(np_alloc("zeros", {h, n, n}))) ||
            !(arr[3] = Ref(np_alloc("zeros", {h, n, n}))) || !(arr[4] = Ref(np_alloc("zeros", {h, m}))) ||
            !(arr[5] = Ref(np_alloc("zeros", {h, m}))) || !(arr[6] = Ref(np_alloc("zeros", {h, m}))) ||
            !(arr[7] = Ref(np_alloc("zeros", {h, m}))) || !(arr[8] = Ref(np_alloc("zeros", {h, m, m}))) ||
            !(arr[9] = Ref(np_alloc("zeros", {shock_rows, k}))) || arena_len(n, m, k, &len) < 0 ||
            !(arena = Ref(np_alloc("empty", {len}))))
            return -1;
        static const int ndim[kCount] = {2, 2, 3, 3, 2, 2, 2, 2, 3, 2};
        for (int i = 0; i < kCount; ++i)
            if (view[i].attach(arr[i].get(), ndim[i], true) < 0) return -1;
        return arena_view.attach(arena.get(), 1, true);
    }

    /* The outputs record: null history pointers without histories, a null
       eps_hat without shock rows. */
    kf_outputs outputs(f64 *loglik) const {
        const bool hist = hist_T > 0;
        kf_outputs o;
        f64 **slots[9] = {&o.x_pred, &o.x_filt, &o.P_pred, &o.P_filt, &o.y_pred,
                          &o.y_filt, &o.innov,  &o.std_innov, &o.S};
        for (int i = 0; i < 9; ++i) *slots[i] = hist ? view[i].f() : nullptr;
        o.eps_hat = shock_T > 0 ? view[9].f() : nullptr;
        o.loglik = loglik;
        return o;
    }

    /* (status, (histories..., loglik)). */
    PyObject *result(i64 status, f64 loglik) const {
        Ref st(PyLong_FromLongLong(status));
        Ref ll(st ? PyFloat_FromDouble(loglik) : nullptr);
        if (!ll) return nullptr;
        Ref out(PyTuple_New(kCount + 1));
        if (!out) return nullptr;
        for (int i = 0; i < kCount; ++i) PyTuple_SET_ITEM(out.get(), i, Py_NewRef(arr[i].get()));
        PyTuple_SET_ITEM(out.get(), kCount, ll.release());
        return PyTuple_Pack(2, st.get(), out.get());
    }
};

}  // namespace vexal::py

#endif
