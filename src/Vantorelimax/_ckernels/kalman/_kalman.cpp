// The _kalman extension module: Python entry points of the Kalman filters.
#include "kalman/kalman.h"
#include "kalman/kalman_histories.hpp"
#include "_python/vexal_py.hpp"

using namespace vexal::py;

// Entry points defined beside this file.
namespace vexal::py {
extern const FunctionDef kEkfDef; // _kalman_ekf.cpp
extern const FunctionDef kUkfDef; // _kalman_ukf.cpp
}

namespace {

const char kModuleDoc[] =
    "Native Kalman filter loops.\n\n"
    "This layer allocates the history output arrays, moves the NumPy buffers into the\n"
    "kf_inputs and kf_outputs records, runs kf_hot_loop without the interpreter lock and\n"
    "hands its status back for the caller to turn into the exceptions that the caller\n"
    "already handles. The public signature and result shape are those of the package's\n"
    "other implementation of the same loop, so that the two are interchangeable where\n"
    "they are called.";

const char kKalmanDoc[] =
    "Run the linear Kalman filter.\n\n"
    "kalman_hot_loop(T, nmk, A, B, C, d, Q, R, y, x0, P0, symmetrize, jitter,\n"
    "                return_shocks=False, store_history=True)\n\n"
    "Array inputs are coerced to contiguous float64 inside the function; nmk holds\n"
    "(n, m, k), the numbers of states, observables and shocks, and every array must\n"
    "have exactly the shape these and T give it (y at least T rows; not read when\n"
    "T <= 0), else ValueError. Returns (status, out): status is a filter status code\n"
    "of the package (zero on success) and out is the history tuple (x_pred, x_filt,\n"
    "P_pred, P_filt, y_pred, y_filt, innov, std_innov, S, eps_hat) followed by the\n"
    "log-likelihood. The caller maps a non-zero status to the matching exception of\n"
    "its own.";

// Item i of nmk as i64: lists and tuples are indexed directly, anything else
// through its own __getitem__.
int nmk_item(PyObject *nmk, Py_ssize_t i, i64 *out) {
    Ref item;
    if (PyList_Check(nmk) || PyTuple_Check(nmk)) {
        item.reset(PySequence_GetItem(nmk, i));
    } else {
        Ref idx(PyLong_FromSsize_t(i));
        if (!idx) return -1;
        item.reset(PyObject_GetItem(nmk, idx.get()));
    }
    if (!item) return -1;
    return to_i64(item.get(), out);
}

PyObject *kalman_hot_loop(PyObject *const *a) {
    i64 T, n, m, k;
    int symmetrize, return_shocks, store_history;
    f64 jitter;
    if (to_i64(a[0], &T) < 0 || to_flag(a[11], &symmetrize) < 0 || to_f64(a[12], &jitter) < 0 ||
        to_flag(a[13], &return_shocks) < 0 || to_flag(a[14], &store_history) < 0)
        return nullptr;
    if (nmk_item(a[1], 0, &n) < 0 || nmk_item(a[1], 1, &m) < 0 || nmk_item(a[1], 2, &k) < 0)
        return nullptr;
    const i64 hist_T = store_history ? T : 0;
    const i64 shock_T = return_shocks ? hist_T : 0;

    View Av, Bv, Cv, dv, Qv, Rv, yv, x0v, P0v;
    if (Av.coerce(a[2], 2, true) < 0 || Bv.coerce(a[3], 2, true) < 0 ||
        Cv.coerce(a[4], 2, true) < 0 || dv.coerce(a[5], 1, true) < 0 ||
        Qv.coerce(a[6], 2, true) < 0 || Rv.coerce(a[7], 2, true) < 0 ||
        yv.coerce(a[8], 2, false) < 0 || x0v.coerce(a[9], 1, true) < 0 ||
        P0v.coerce(a[10], 2, true) < 0)
        return nullptr;

    KfHistories h;
    if (h.allocate(hist_T, shock_T, n, m, k, kf_arena_len) < 0) return nullptr;
    f64 loglik = 0.0;

    // The kernel reads every buffer by (n, m, k) and T: each must have exactly
    // its shape (y at least T rows; with T <= 0 it is not read at all).
    if (require_shape(Av, {n, n}, "A") < 0 || require_shape(Bv, {n, k}, "B") < 0 ||
        require_shape(Cv, {m, n}, "C") < 0 || require_shape(dv, {m}, "d") < 0 ||
        require_shape(Qv, {k, k}, "Q") < 0 || require_shape(Rv, {m, m}, "R") < 0 ||
        (T > 0 && require_shape(yv, {T, m}, "y", true) < 0) || require_shape(x0v, {n}, "x0") < 0 ||
        require_shape(P0v, {n, n}, "P0") < 0)
        return nullptr;

    kf_inputs inp;
    inp.n = n;
    inp.m = m;
    inp.k = k;
    inp.T = T;
    inp.A = Av.f();
    inp.B = Bv.f();
    inp.C = Cv.f();
    inp.d = dv.f();
    inp.Q = Qv.f();
    inp.R = Rv.f();
    inp.y = T > 0 ? yv.f() : nullptr;
    inp.x0 = x0v.f();
    inp.P0 = P0v.f();
    inp.symmetrize = symmetrize;
    inp.jitter = jitter;
    inp.return_shocks = return_shocks;
    inp.store_history = store_history;
    kf_outputs outp = h.outputs(&loglik);

    i64 status;
    Py_BEGIN_ALLOW_THREADS
    status = kf_hot_loop(&inp, h.arena_view.f(), &outp);
    Py_END_ALLOW_THREADS

    return h.result(status, loglik);
}

const char *const kKalmanParams[] = {"T", "nmk", "A", "B", "C", "d", "Q", "R",
                                     "y", "x0", "P0", "symmetrize", "jitter", "return_shocks",
                                     "store_history"};
const Default kKalmanDefaults[] = {{DefaultKind::False, 0, 0.0}, {DefaultKind::True, 0, 0.0}};
const FunctionDef kKalmanDef = {{"kalman_hot_loop", kKalmanParams, 15, 13}, kKalmanDefaults,
                                kKalmanDoc, kalman_hot_loop};

int exec_kalman(PyObject *module) {
    if (import_as(module, "numpy", "np") < 0) return -1;
    if (add_function(module, &kKalmanDef) < 0) return -1;

    if (add_function(module, &kEkfDef) < 0) return -1;

    if (add_function(module, &kUkfDef) < 0) return -1;

    Ref test(PyDict_New());
    if (!test) return -1;
    return PyModule_AddObjectRef(module, "__test__", test.get());
}

const ModuleInfo kInfo = {"_kalman", kModuleDoc, exec_kalman};

}  // namespace

PyMODINIT_FUNC PyInit__kalman(void) { return module_init(&kInfo); }
