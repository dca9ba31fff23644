/* The history arrays, arena and result tuple shared by the linear and extended
   filter entry points (both fill a kf_outputs record). */
#ifndef VEXAL_KALMAN_HISTORIES_H
#define VEXAL_KALMAN_HISTORIES_H

#include "kalman.h"
#include "vexal_py.h"

namespace vexal::py {

struct KfHistories {
    static constexpr int kCount = 10;
    Ref arr[kCount];  // x_pred, x_filt, P_pred, P_filt, y_pred, y_filt, innov, std_innov, S, eps_hat
    Ref arena;
    View view[kCount], arena_view;
    i64 hist_T = 0, shock_T = 0;

    /* New zero histories (hist_T rows, eps_hat shock_T rows) allocated one after
       another in result order, then the uninitialised arena; the views are
       taken only after every allocation. */
    int allocate(i64 hist_rows, i64 shock_rows, i64 n, i64 m, i64 k, i64 arena_len) {
        hist_T = hist_rows;
        shock_T = shock_rows;
        const i64 h = hist_rows;
        if (!(arr[0] = Ref(np_alloc("zeros", {h, n}))) || !(arr[1] = Ref(np_alloc("zeros", {h, n}))) ||
            !(arr[2] = Ref(np_alloc("zeros", {h, n, n}))) ||
            !(arr[3] = Ref(np_alloc("zeros", {h, n, n}))) || !(arr[4] = Ref(np_alloc("zeros", {h, m}))) ||
            !(arr[5] = Ref(np_alloc("zeros", {h, m}))) || !(arr[6] = Ref(np_alloc("zeros", {h, m}))) ||
            !(arr[7] = Ref(np_alloc("zeros", {h, m}))) || !(arr[8] = Ref(np_alloc("zeros", {h, m, m}))) ||
            !(arr[9] = Ref(np_alloc("zeros", {shock_rows, k}))) ||
            !(arena = Ref(np_alloc("empty", {arena_len}))))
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
