// _kalman entry point of the extended filter: ekf_hot_loop, a linear
// transition with a measurement and its Jacobian given as compiled callbacks.
#include "_python/vexal_py.hpp"
#include "kalman/_kalman.hpp"
#include "kalman/kalman.h"
#include "kalman/kalman_histories.hpp"

namespace vexal::py::kalman {

namespace {

const char kEkfDoc[] =
    "Run the native extended Kalman filter: a linear state transition and a nonlinear\n"
    "measurement given by the measurement and Jacobian function addresses.\n\n"
    "ekf_hot_loop(meas_addr, jac_addr, A, B, calib_params, Q, R, y, x0, P0, symmetrize,\n"
    "             jitter, compute_y_filt=True, return_shocks=False, store_history=True)\n\n"
    "meas_addr and jac_addr are the addresses of real-valued compiled functions\n"
    "void f(const double *x, const double *params, double *out) taking a state pointer,\n"
    "a parameter pointer and an output pointer: the measurement writes the m\n"
    "observables, the Jacobian the (m, n) row-major Jacobian. They must be valid\n"
    "functions of that signature that read n states and len(calib_params) parameters;\n"
    "they run without the interpreter lock and must not use the interpreter. n is\n"
    "A.shape[0], k is B.shape[1], (T, m) is y.shape and the number of parameters is\n"
    "calib_params.shape[0], read before any conversion. Array inputs are coerced to\n"
    "contiguous float64 inside the function and must then have exactly the shapes\n"
    "these give them (y at least T rows), else ValueError. Returns (status, out): out\n"
    "is the history tuple (x_pred, x_filt, P_pred, P_filt, y_pred, y_filt, innov,\n"
    "std_innov, S, eps_hat) followed by the log-likelihood. The caller maps a non-zero\n"
    "status to the matching exception of its own.";

// obj.shape[idx] as i64. A shape tuple too short for the index is a caller
// error reported as a ValueError naming the argument.
int shape_item(PyObject *obj, Py_ssize_t idx, const char *arg, i64 *out) {
    Ref shape(PyObject_GetAttrString(obj, "shape"));
    if (!shape) return -1;
    if (PyTuple_Check(shape.get()) && PyTuple_GET_SIZE(shape.get()) <= idx) {
        PyErr_Format(PyExc_ValueError, "%s must have at least %zd dimension%s (its shape has %zd)",
                     arg, idx + 1, idx > 0 ? "s" : "", PyTuple_GET_SIZE(shape.get()));
        return -1;
    }
    return item_i64(shape.get(), idx, out);
}

enum class Arg {
    meas_addr,
    jac_addr,
    A,
    B,
    calib_params,
    Q,
    R,
    y,
    x0,
    P0,
    symmetrize,
    jitter,
    compute_y_filt,
    return_shocks,
    store_history,
    count
};
const char *const kParams[] = {"meas_addr",
                               "jac_addr",
                               "A",
                               "B",
                               "calib_params",
                               "Q",
                               "R",
                               "y",
                               "x0",
                               "P0",
                               "symmetrize",
                               "jitter",
                               "compute_y_filt",
                               "return_shocks",
                               "store_history"};
const Default kDefaults[] = {Default::flag(true), Default::flag(false), Default::flag(true)};

PyObject *ekf_hot_loop_py(Args a) {
    u64 meas_addr, jac_addr;
    int symmetrize, compute_y_filt, return_shocks, store_history;
    f64 jitter;
    if (to_u64(a[Arg::meas_addr], &meas_addr) < 0 || to_u64(a[Arg::jac_addr], &jac_addr) < 0 ||
        to_flag(a[Arg::symmetrize], &symmetrize) < 0 || to_f64(a[Arg::jitter], &jitter) < 0 ||
        to_flag(a[Arg::compute_y_filt], &compute_y_filt) < 0 ||
        to_flag(a[Arg::return_shocks], &return_shocks) < 0 ||
        to_flag(a[Arg::store_history], &store_history) < 0)
        return nullptr;

    // Dimensions come from the arguments as passed, before any coercion.
    PyObject *const A = a[Arg::A], *const B = a[Arg::B], *const calib = a[Arg::calib_params],
                    *const y = a[Arg::y];
    i64 n, k, T, m, n_par;
    if (shape_item(A, 0, "A", &n) < 0 || shape_item(B, 1, "B", &k) < 0 ||
        shape_item(y, 0, "y", &T) < 0 || shape_item(y, 1, "y", &m) < 0 ||
        shape_item(calib, 0, "calib_params", &n_par) < 0)
        return nullptr;
    if (meas_addr == 0 || jac_addr == 0) {
        PyErr_SetString(
            PyExc_ValueError,
            "ekf_hot_loop requires nonzero measurement and jacobian function addresses.");
        return nullptr;
    }
    const i64 hist_T = store_history ? T : 0;
    const i64 shock_T = return_shocks ? hist_T : 0;

    View Av, Bv, Qv, Rv, yv, x0v, P0v, calib_paramsv;
    if (Av.coerce(A, 2, true) < 0 || Bv.coerce(B, 2, true) < 0 ||
        Qv.coerce(a[Arg::Q], 2, true) < 0 || Rv.coerce(a[Arg::R], 2, true) < 0 ||
        yv.coerce(y, 2, false) < 0 || x0v.coerce(a[Arg::x0], 1, true) < 0 ||
        P0v.coerce(a[Arg::P0], 2, true) < 0 || calib_paramsv.coerce(calib, 1, true) < 0)
        return nullptr;

    KfHistories h;
    if (h.allocate(hist_T, shock_T, n, m, k, ekf_arena_len) < 0) return nullptr;
    f64 loglik = 0.0;

    // The kernel, and the callbacks through the parameter vector, read every
    // buffer by (n, m, k, n_par) and T, which came from `shape` attributes:
    // the coerced arrays must have exactly those shapes (y at least T rows).
    if (require_shape(Av, {n, n}, "A") < 0 || require_shape(Bv, {n, k}, "B") < 0 ||
        require_shape(Qv, {k, k}, "Q") < 0 || require_shape(Rv, {m, m}, "R") < 0 ||
        (T > 0 && require_shape(yv, {T, m}, "y", true) < 0) || require_shape(x0v, {n}, "x0") < 0 ||
        require_shape(P0v, {n, n}, "P0") < 0 ||
        require_shape(calib_paramsv, {n_par}, "calib_params") < 0)
        return nullptr;

    ekf_inputs inp;
    inp.meas = reinterpret_cast<meas_fn>(static_cast<uintptr_t>(meas_addr));
    inp.jac = reinterpret_cast<meas_fn>(static_cast<uintptr_t>(jac_addr));
    inp.A = Av.f();
    inp.B = Bv.f();
    inp.calib_params = n_par > 0 ? calib_paramsv.f() : nullptr;
    inp.Q = Qv.f();
    inp.R = Rv.f();
    inp.y = T > 0 ? yv.f() : nullptr;
    inp.x0 = x0v.f();
    inp.P0 = P0v.f();
    inp.T = T;
    inp.n = n;
    inp.m = m;
    inp.k = k;
    inp.n_par = n_par;
    inp.jitter = jitter;
    inp.symmetrize = symmetrize;
    inp.compute_y_filt = compute_y_filt;
    inp.return_shocks = return_shocks;
    inp.store_history = store_history;
    ekf_outputs outp = h.outputs(&loglik);

    int status;
    Py_BEGIN_ALLOW_THREADS
        status = ekf_hot_loop(&inp, h.arena_view.f(), &outp);
    Py_END_ALLOW_THREADS

    return h.result(status, loglik);
}

}  // namespace

const FunctionDef kEkfDef =
    function<Arg>("ekf_hot_loop", kParams, kDefaults, kEkfDoc, ekf_hot_loop_py);

}  // namespace vexal::py::kalman
