// _kalman entry point of the extended filter: ekf_hot_loop, a linear
// transition with a measurement and its Jacobian given as compiled callbacks.
#include "_python/vexal_py.hpp"
#include "kalman/_kalman.hpp"
#include "kalman/kalman.h"
#include "kalman/kalman_histories.hpp"

namespace vexal::py::kalman {

namespace {

// Docstring of ekf_hot_loop.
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
    "calib_params.shape[0], read before any conversion, so these four must be arrays\n"
    "(objects with a shape; TypeError otherwise). Array inputs are coerced to\n"
    "contiguous float64 inside the function and must then have exactly the shapes\n"
    "these give them (y at least T rows), else ValueError. Returns (status, out): out\n"
    "is the history tuple (x_pred, x_filt, P_pred, P_filt, y_pred, y_filt, innov,\n"
    "std_innov, S, eps_hat) followed by the log-likelihood. The caller maps a non-zero\n"
    "status to the matching exception of its own.";

// obj.shape[idx] as i64, read from the argument as passed. An argument
// without a shape, or with a shape too short for idx, is refused with an
// error that names it and the shape it must have (`dims`).
int shape_item(PyObject *obj, Py_ssize_t idx, const char *arg, const char *item_name,
               const char *dims, i64 *out) {
    // The attribute is read on the object as passed, before any coercion. Only an AttributeError
    // is rewritten into the shape message; other errors pass through unchanged.
    Ref shape(PyObject_GetAttrString(obj, "shape"));
    if (!shape) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
        return raise_compat(Compat::attribute_error,
                            "%s must be an array of shape %s (an object with a shape), got %.200s",
                            arg, dims, Py_TYPE(obj)->tp_name);
    }
    // The shape must be indexable, so a non-sequence shape is refused with a TypeError that names
    // its type.
    if (!indexable(shape.get())) {
        PyErr_Format(PyExc_TypeError, "%s.shape must be a tuple of integers, got %.200s", arg,
                     Py_TYPE(shape.get())->tp_name);
        return -1;
    }
    // A shape too short for idx is rewritten into a message that shows the whole shape. A y of
    // shape (5,) asked for item 1 reports "y must have shape (T, m), got shape (5,)".
    Ref item(item_at(shape.get(), idx));
    if (!item) {
        if (!PyErr_ExceptionMatches(PyExc_IndexError)) return -1;
        return raise_compat(Compat::index_error, "%s must have shape %s, got shape %R", arg, dims,
                            shape.get());
    }
    // The conversion error names the item, such as "y.shape[1]".
    return to_i64(item.get(), out, item_name);
}

// Argument positions. They must stay in the same order as kParams.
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
// In order, these are the defaults of compute_y_filt=True, return_shocks=False and
// store_history=True.
const Default kDefaults[] = {Default::flag(true), Default::flag(false), Default::flag(true)};

PyObject *ekf_hot_loop_py(Args a) {
    u64 meas_addr, jac_addr;
    int symmetrize, compute_y_filt, return_shocks, store_history;
    f64 jitter;
    // The callback addresses are read as unsigned 64-bit integers so that they can be turned into
    // function pointers below.
    if (to_u64(a[Arg::meas_addr], &meas_addr, "meas_addr") < 0 ||
        to_u64(a[Arg::jac_addr], &jac_addr, "jac_addr") < 0 ||
        to_flag(a[Arg::symmetrize], &symmetrize, "symmetrize") < 0 ||
        to_f64(a[Arg::jitter], &jitter, "jitter") < 0 ||
        to_flag(a[Arg::compute_y_filt], &compute_y_filt, "compute_y_filt") < 0 ||
        to_flag(a[Arg::return_shocks], &return_shocks, "return_shocks") < 0 ||
        to_flag(a[Arg::store_history], &store_history, "store_history") < 0)
        return nullptr;

    // Dimensions come from the arguments as passed, before any coercion.
    PyObject *const A = a[Arg::A], *const B = a[Arg::B], *const calib = a[Arg::calib_params],
                    *const y = a[Arg::y];
    i64 n, k, T, m, n_par;
    // The five extents are read in this order, and the first failure stops the call. n comes from
    // A's rows, k from B's columns, (T, m) from y, and n_par from calib_params.
    if (shape_item(A, 0, "A", "A.shape[0]", "(n, n)", &n) < 0 ||
        shape_item(B, 1, "B", "B.shape[1]", "(n, k)", &k) < 0 ||
        shape_item(y, 0, "y", "y.shape[0]", "(T, m)", &T) < 0 ||
        shape_item(y, 1, "y", "y.shape[1]", "(T, m)", &m) < 0 ||
        shape_item(calib, 0, "calib_params", "calib_params.shape[0]", "(n_par,)", &n_par) < 0)
        return nullptr;
    // The addresses are checked only after the shapes. If both are zero the message reads
    // "meas_addr is 0 and jac_addr is 0."
    if (meas_addr == 0 || jac_addr == 0) {
        PyErr_Format(PyExc_ValueError,
                     "ekf_hot_loop requires nonzero measurement and jacobian function addresses. "
                     "%s is 0.",
                     meas_addr == 0 && jac_addr == 0 ? "meas_addr is 0 and jac_addr"
                     : meas_addr == 0                ? "meas_addr"
                                                     : "jac_addr");
        return nullptr;
    }
    // Same rule as in kalman_hot_loop: history rows only with store_history, and shocks only when
    // both flags are set.
    const i64 hist_T = store_history ? T : 0;
    const i64 shock_T = return_shocks ? hist_T : 0;

    View Av, Bv, Qv, Rv, yv, x0v, P0v, calib_paramsv;
    if (Av.coerce(A, 2, true, "A") < 0 || Bv.coerce(B, 2, true, "B") < 0 ||
        Qv.coerce(a[Arg::Q], 2, true, "Q") < 0 || Rv.coerce(a[Arg::R], 2, true, "R") < 0 ||
        yv.coerce(y, 2, false, "y") < 0 || x0v.coerce(a[Arg::x0], 1, true, "x0") < 0 ||
        P0v.coerce(a[Arg::P0], 2, true, "P0") < 0 ||
        calib_paramsv.coerce(calib, 1, true, "calib_params") < 0)
        return nullptr;

    KfHistories h;
    // Unlike kalman_hot_loop, this call adds no extra context when allocation fails.
    if (h.allocate(hist_T, shock_T, n, m, k, ekf_arena_len) < 0) return nullptr;
    f64 loglik = 0.0;

    // The kernel, and the callbacks through the parameter vector, read every
    // buffer by (n, m, k, n_par) and T, which came from `shape` attributes:
    // the coerced arrays must have exactly those shapes (y at least T rows).
    // Each dimension is the one most arrays carrying it agree on, so that an
    // A, B or y that disagrees with the others is the array blamed; a `shape`
    // that differs from the array its object converts to is reported last.
    Dimension dn(n), dk(k), dm(m), dpar(n_par);
    // Say A has shape (3, 3) while B, x0 and P0 carry 4 states. Then n votes 4, and
    // require_shape(A, {4, 4}) blames A, not the others.
    dn.vote(Av, {0, 1}, "A");
    dn.vote(Bv, {0}, "B");
    dn.vote(x0v, {0}, "x0");
    dn.vote(P0v, {0, 1}, "P0");
    dk.vote(Bv, {1}, "B");
    dk.vote(Qv, {0, 1}, "Q");
    dm.vote(yv, {1}, "y");
    dm.vote(Rv, {0, 1}, "R");
    dpar.vote(calib_paramsv, {0}, "calib_params");
    // The shape checks use the voted values, not the shape attributes, so that the array that
    // differs from the others is the one named.
    const i64 nv = dn.value(), kv = dk.value(), mv = dm.value(), parv = dpar.value();
    if (require_shape(Av, {nv, nv}, "A") < 0 || require_shape(Bv, {nv, kv}, "B") < 0 ||
        require_shape(Qv, {kv, kv}, "Q") < 0 || require_shape(Rv, {mv, mv}, "R") < 0 ||
        (T > 0 && require_shape(yv, {T, mv}, "y", true) < 0) ||
        require_shape(x0v, {nv}, "x0") < 0 || require_shape(P0v, {nv, nv}, "P0") < 0 ||
        require_shape(calib_paramsv, {parv}, "calib_params") < 0 ||
        dn.require_defined("A.shape[0]", "n") < 0 || dk.require_defined("B.shape[1]", "k") < 0 ||
        dm.require_defined("y.shape[1]", "m") < 0 ||
        dpar.require_defined("calib_params.shape[0]", "n_par") < 0)
        return nullptr;

    ekf_inputs inp;
    // Each integer address becomes a function pointer through uintptr_t.
    inp.meas = reinterpret_cast<meas_fn>(static_cast<uintptr_t>(meas_addr));
    inp.jac = reinterpret_cast<meas_fn>(static_cast<uintptr_t>(jac_addr));
    inp.A = Av.f();
    inp.B = Bv.f();
    // With no parameters, the callbacks get null instead of a pointer into an empty array.
    inp.calib_params = n_par > 0 ? calib_paramsv.f() : nullptr;
    inp.Q = Qv.f();
    inp.R = Rv.f();
    // y is null when T <= 0, as in kalman_hot_loop.
    inp.y = T > 0 ? yv.f() : nullptr;
    inp.x0 = x0v.f();
    inp.P0 = P0v.f();
    // After require_defined has passed, these shape-attribute values equal the voted values.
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
    // The lock is released while the kernel and its compiled callbacks run. The docstring requires
    // the callbacks not to use the interpreter.
    Py_BEGIN_ALLOW_THREADS
        status = ekf_hot_loop(&inp, h.arena_view.f(), &outp);
    Py_END_ALLOW_THREADS

    return h.result(status, loglik);
}

}  // namespace

const FunctionDef kEkfDef =
    function<Arg>("ekf_hot_loop", kParams, kDefaults, kEkfDoc, ekf_hot_loop_py);

}  // namespace vexal::py::kalman
