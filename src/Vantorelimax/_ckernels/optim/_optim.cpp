// The _optim extension module: L-BFGS-B and Nelder-Mead over the built-in
// benchmark objectives, chosen by name and evaluated natively.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "_python/vexal_py.hpp"
#include "optim/nelder_mead.h"
#include "optim/optim.h"

namespace vexal::py {

namespace {

const char kModuleDoc[] =
    "Python surface of the native optimiser module.\n\n"
    "Exposes the L-BFGS-B driver (and a bounded Nelder-Mead) over synthetic benchmark\n"
    "objectives: Rosenbrock, an ill-conditioned quadratic and a separable double well.\n"
    "The L-BFGS-B kernel runs over self-contained BLAS replacements.";

const char kLbfgsbDoc[] =
    "Minimise a benchmark objective with native L-BFGS-B.\n\n"
    "run_lbfgsb(objective, x0, bounds=None, params=None, m=10, maxiter=15000,\n"
    "           maxfun=15000, maxls=20, factr=1e7, pgtol=1e-5, fd_step=0.0)\n\n"
    "objective is one of 'rosenbrock', 'quad', 'double_well', 'rosen_halfplane'; x0 is a\n"
    "writable one-dimensional float64 array (never modified). bounds is None (unbounded)\n"
    "or a length-n list of (lo, hi) pairs with None for a missing side. params feeds the\n"
    "parametrised objectives (quad: n weights, then n centres). Returns a result\n"
    "dictionary mirroring the native result record: x, fun, nfev, nit, success, status,\n"
    "message.";

const char kNelderMeadDoc[] =
    "Minimise a benchmark objective with native Nelder-Mead.\n\n"
    "run_neldermead(objective, x0, bounds=None, params=None, maxiter=0, maxfun=0,\n"
    "               xatol=1e-4, fatol=1e-4)\n\n"
    "objective is one of 'rosenbrock', 'quad', 'double_well', 'rosen_halfplane'; x0 is a\n"
    "writable one-dimensional float64 array (never modified). bounds is None (unbounded)\n"
    "or a length-n list of (lo, hi) pairs with None for a missing side. params feeds the\n"
    "parametrised objectives (quad: n weights, then n centres). maxiter and maxfun of 0\n"
    "default to 200*n. Returns a result dictionary mirroring the native result record:\n"
    "x, fun, nfev, nit, success, status, message.";

// ---------------------------------------------------------------- objectives

struct ObjCtx {
    int64_t n;
    const double *p;
};

f64 rosenbrock_value(const f64 *x, i64 n) {
    f64 s = 0.0;
    for (i64 i = 0; i + 1 < n; ++i) {
        const f64 a = x[i + 1] - x[i] * x[i], b = 1.0 - x[i];
        s += 100.0 * a * a + b * b;
    }
    return s;
}

f64 _obj_rosenbrock(const f64 *VEXAL_RESTRICT x, void *ctx) {
    return rosenbrock_value(x, static_cast<const ObjCtx *>(ctx)->n);
}

f64 _obj_quad(const f64 *VEXAL_RESTRICT x, void *ctx) {
    const auto *c = static_cast<const ObjCtx *>(ctx);
    const i64 n = c->n;
    const f64 *w = c->p, *centre = c->p + (n > 0 ? n : 0);
    f64 s = 0.0;
    for (i64 i = 0; i < n; ++i) {
        const f64 e = x[i] - centre[i];
        s += 0.5 * w[i] * e * e;
    }
    return s;
}

f64 _obj_double_well(const f64 *VEXAL_RESTRICT x, void *ctx) {
    const i64 n = static_cast<const ObjCtx *>(ctx)->n;
    f64 s = 0.0;
    for (i64 i = 0; i < n; ++i) {
        const f64 e = x[i] * x[i] - 1.0;
        s += e * e;
    }
    return s;
}

f64 _obj_rosen_halfplane(const f64 *VEXAL_RESTRICT x, void *ctx) {
    if (x[0] < 0.0) return std::numeric_limits<f64>::infinity();
    return rosenbrock_value(x, static_cast<const ObjCtx *>(ctx)->n);
}

// The objective named by `name` (an exact str or None), or null with
// ValueError "unknown objective <repr>".
vexal_objective_fn _objective(PyObject *name) {
    static const struct {
        const char *name;
        vexal_objective_fn fn;
    } table[] = {{"rosenbrock", _obj_rosenbrock},
                 {"quad", _obj_quad},
                 {"double_well", _obj_double_well},
                 {"rosen_halfplane", _obj_rosen_halfplane}};
    if (PyUnicode_Check(name))
        for (const auto &e : table)
            if (PyUnicode_CompareWithASCIIString(name, e.name) == 0) return e.fn;
    Ref r(PyObject_Repr(name));
    if (r) PyErr_Format(PyExc_ValueError, "unknown objective %U", r.get());
    return nullptr;
}

// ---------------------------------------------------------------- shared marshalling

// Everything both entry points prepare before the driver runs.
struct Prepared {
    View x0v, pv, lov, hiv, nbdv;
    View xv;  // the working copy of x0, held until the call returns
    Ref x, lo, hi, nbd;
    ObjCtx ctx{0, nullptr};
    vexal_objective_fn obj = nullptr;
    bool has_bounds = false;
    i64 n = 0;
};

// Holds the buffer of the working copy of x0 that np.array returned, after
// checking that it is a writable C-contiguous one-dimensional float64 array of
// exactly n values, n being the length of the view of x0 taken before. The
// driver walks n values through this very buffer, so an x0 whose buffer
// changed between the two reads, or a replaced np handing back something
// else, is refused here. Every check is made on the buffer that stays held.
int hold_copy(PyObject *arr, i64 n, View &v) {
    if (v.take_np(arr, "array", "float64", NpLayout::value_error) < 0 || v.require_ndim(1) < 0)
        return -1;
    if (v.shape(0) == (Py_ssize_t)n && v.nbytes() == (Py_ssize_t)n * v.itemsize()) return 0;
    PyErr_Format(PyExc_ValueError,
                 "the copy of x0 from np.array holds %zd values, not the %lld of x0", v.shape(0),
                 (long long)n);
    v.release();
    return -1;
}

// ValueError for a bounds of `len` entries where x0 has n values; a shorter
// one was an IndexError once, and still is one too.
int raise_bounds_length(Py_ssize_t len, i64 n) {
    const char *fmt =
        "bounds has %zd entr%s, expected %lld: one (lo, hi) pair for each value of x0";
    const char *plural = len == 1 ? "y" : "ies";
    if (len < n) return raise_compat(Compat::index_error, fmt, len, plural, (long long)n);
    PyErr_Format(PyExc_ValueError, fmt, len, plural, (long long)n);
    return -1;
}

// bounds[i][side] as a float, its errors naming it.
int bound_f64(PyObject *v, i64 i, int side, f64 *out) {
    if (PyFloat_CheckExact(v)) {
        *out = PyFloat_AS_DOUBLE(v);
        return 0;
    }
    char name[64];
    std::snprintf(name, sizeof name, "bounds[%lld][%d]", (long long)i, side);
    return to_f64(v, out, name);
}

// One (lo, hi) pair for each value of x0, in order, into lo, hi and nbd. The
// pairs are read as long as there are both pairs and values; then a bounds
// with another number of entries than x0 has values is refused.
int parse_bounds(PyObject *bounds, Prepared &p) {
    if (!indexable(bounds)) {
        PyErr_Format(PyExc_TypeError,
                     "bounds must be None or a sequence of (lo, hi) pairs, one for each value of "
                     "x0; got %.200s",
                     Py_TYPE(bounds)->tp_name);
        return -1;
    }
    // Its length when it has one; without one, indexing past the end tells.
    Py_ssize_t len = PyObject_Size(bounds);
    if (len < 0) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) return -1;
        PyErr_Clear();
    }
    const i64 n_read = len >= 0 && len < p.n ? len : p.n;
    f64 *lo = p.lov.f(), *hi = p.hiv.f();
    i64 *nbd = p.nbdv.i();
    for (i64 i = 0; i < n_read; ++i) {
        Ref item(item_at(bounds, (Py_ssize_t)i)), lb, ub;
        if (!item) {
            if (!PyErr_ExceptionMatches(PyExc_IndexError)) return -1;
            return raise_bounds_length((Py_ssize_t)i, p.n);
        }
        char name[48];
        std::snprintf(name, sizeof name, "bounds[%lld]", (long long)i);
        if (unpack_pair(item.get(), lb, ub, PairMessages::need_more, name, "a (lo, hi) pair") < 0)
            return -1;
        const bool has_lo = lb.get() != Py_None, has_hi = ub.get() != Py_None;
        if ((has_lo && bound_f64(lb.get(), i, 0, &lo[i]) < 0) ||
            (has_hi && bound_f64(ub.get(), i, 1, &hi[i]) < 0))
            return -1;
        nbd[i] = has_hi ? 3 - (i64)has_lo : (i64)has_lo;
    }
    return len >= 0 && len != p.n ? raise_bounds_length(len, p.n) : 0;
}

// Steps after the scalar conversions: the copy of x0, params, the bounds and
// the objective lookup.
int prepare(PyObject *objective, PyObject *bounds, PyObject *params, Prepared &p) {
    p.n = p.x0v.array() ? (i64)p.x0v.size() : 0;
    // np and its attributes are looked up on every call, as the module's np
    // may be replaced.
    p.x.reset(np_call("array", {p.x0v.array() ? p.x0v.array() : Py_None}, "float64", true));
    if (!p.x || hold_copy(p.x.get(), p.n, p.xv) < 0)
        return p.x0v.array() ? -1 : append_error("x0 is None");
    p.ctx.n = p.n;
    if (params != Py_None) {
        if (p.pv.coerce(params, 1, true, "params") < 0) return -1;
        p.ctx.p = p.pv.f();
    }
    if (!(p.lo = Ref(np_alloc("zeros", {p.n}))) || p.lov.attach(p.lo.get(), 1, true) < 0 ||
        !(p.hi = Ref(np_alloc("zeros", {p.n}))) || p.hiv.attach(p.hi.get(), 1, true) < 0 ||
        !(p.nbd = Ref(np_alloc("zeros", {p.n}, "int64"))) ||
        p.nbdv.attach(p.nbd.get(), 1, true) < 0)
        return -1;
    p.has_bounds = bounds != Py_None;
    if (p.has_bounds && parse_bounds(bounds, p) < 0) return -1;
    p.obj = _objective(objective);
    if (!p.obj) return -1;
    // The quadratic reads n weights and n centres: refuse a shorter params.
    if (p.obj == _obj_quad && p.n > 0 && (!p.ctx.p || (i64)p.pv.size() < 2 * p.n)) {
        if (p.ctx.p)
            PyErr_Format(PyExc_ValueError,
                         "objective 'quad' needs params with at least 2*n = %lld values (weights, "
                         "then centres), got %zd",
                         (long long)(2 * p.n), p.pv.size());
        else
            PyErr_Format(PyExc_ValueError,
                         "objective 'quad' needs params with at least 2*n = %lld values (weights, "
                         "then centres), got None",
                         (long long)(2 * p.n));
        return -1;
    }
    return 0;
}

// x0: a writable one-dimensional C-contiguous float64 buffer, or None.
int view_x0(PyObject *x0, View &v) { return x0 == Py_None ? 0 : v.take_arg(x0, 1, true, "x0"); }

template <class Result> PyObject *result_dict(PyObject *x, const Result &res) {
    // The keys, in their order of insertion.
    static const char *const keys[7] = {"x", "fun", "nfev", "nit", "success", "status", "message"};
    Ref d(PyDict_New());
    if (!d) return nullptr;
    Ref fun(PyFloat_FromDouble(res.fun)), nfev(PyLong_FromLongLong(res.nfev)),
        nit(PyLong_FromLongLong(res.nit)), status(PyLong_FromLongLong(res.status));
    Ref msg(res.message
                ? PyUnicode_DecodeUTF8(res.message, (Py_ssize_t)std::strlen(res.message), "strict")
                : PyUnicode_FromString(""));
    if (!fun || !nfev || !nit || !status || !msg) return nullptr;
    PyObject *values[7] = {
        x,        fun.get(), nfev.get(), nit.get(), res.success ? Py_True : Py_False, status.get(),
        msg.get()};
    for (int k = 0; k < 7; ++k) {
        PyObject *key = interned(keys[k]);
        if (!key || PyDict_SetItem(d.get(), key, values[k]) < 0) return nullptr;
    }
    return d.release();
}

// Runs a driver over what prepare() made, without the interpreter lock, and
// returns its result dictionary.
template <class Options, class Result>
PyObject *drive(Prepared &p,
                i64 (*driver)(vexal_objective_fn, void *, i64, f64 *, const f64 *, const f64 *,
                              const i64 *, const Options *, Result *),
                const Options &opt) {
    Result res{};
    const i64 *nbd = p.has_bounds ? p.nbdv.i() : nullptr;
    Py_BEGIN_ALLOW_THREADS
        driver(p.obj, &p.ctx, p.n, p.xv.f(), p.lov.f(), p.hiv.f(), nbd, &opt, &res);
    Py_END_ALLOW_THREADS
    return result_dict(p.x.get(), res);
}

// ---------------------------------------------------------------- entry points

enum class LbfgsbArg {
    objective,
    x0,
    bounds,
    params,
    m,
    maxiter,
    maxfun,
    maxls,
    factr,
    pgtol,
    fd_step,
    count
};
const char *const kLbfgsbParams[] = {"objective", "x0",    "bounds", "params", "m",      "maxiter",
                                     "maxfun",    "maxls", "factr",  "pgtol",  "fd_step"};
const Default kLbfgsbDefaults[] = {
    Default::none(),         Default::none(),         Default::integer(10),
    Default::integer(15000), Default::integer(15000), Default::integer(20),
    Default::real(1e7),      Default::real(1e-5),     Default::real(0.0)};

PyObject *run_lbfgsb(Args a) {
    using Arg = LbfgsbArg;
    Prepared p;
    int m, maxiter, maxfun, maxls;
    f64 factr, pgtol, fd_step;
    if (view_x0(a[Arg::x0], p.x0v) < 0 || to_i32(a[Arg::m], &m, "m") < 0 ||
        to_i32(a[Arg::maxiter], &maxiter, "maxiter") < 0 ||
        to_i32(a[Arg::maxfun], &maxfun, "maxfun") < 0 ||
        to_i32(a[Arg::maxls], &maxls, "maxls") < 0 || to_f64(a[Arg::factr], &factr, "factr") < 0 ||
        to_f64(a[Arg::pgtol], &pgtol, "pgtol") < 0 ||
        to_f64(a[Arg::fd_step], &fd_step, "fd_step") < 0 ||
        check_arg_type(a[Arg::objective], &PyUnicode_Type, "objective") < 0)
        return nullptr;
    if (prepare(a[Arg::objective], a[Arg::bounds], a[Arg::params], p) < 0) return nullptr;
    vexal_lbfgsb_options opt;
    opt.m = m;
    opt.maxiter = maxiter;
    opt.maxfun = maxfun;
    opt.maxls = maxls;
    opt.factr = factr;
    opt.pgtol = pgtol;
    opt.fd_step = fd_step;
    return drive(p, vexal_lbfgsb, opt);
}

enum class NelderMeadArg { objective, x0, bounds, params, maxiter, maxfun, xatol, fatol, count };
const char *const kNelderMeadParams[] = {"objective", "x0",     "bounds", "params",
                                         "maxiter",   "maxfun", "xatol",  "fatol"};
const Default kNelderMeadDefaults[] = {Default::none(),     Default::none(),
                                       Default::integer(0), Default::integer(0),
                                       Default::real(1e-4), Default::real(1e-4)};

PyObject *run_neldermead(Args a) {
    using Arg = NelderMeadArg;
    Prepared p;
    int maxiter, maxfun;
    f64 xatol, fatol;
    if (view_x0(a[Arg::x0], p.x0v) < 0 || to_i32(a[Arg::maxiter], &maxiter, "maxiter") < 0 ||
        to_i32(a[Arg::maxfun], &maxfun, "maxfun") < 0 ||
        to_f64(a[Arg::xatol], &xatol, "xatol") < 0 || to_f64(a[Arg::fatol], &fatol, "fatol") < 0 ||
        check_arg_type(a[Arg::objective], &PyUnicode_Type, "objective") < 0)
        return nullptr;
    if (prepare(a[Arg::objective], a[Arg::bounds], a[Arg::params], p) < 0) return nullptr;
    vexal_neldermead_options opt;
    opt.maxiter = maxiter;
    opt.maxfun = maxfun;
    opt.xatol = xatol;
    opt.fatol = fatol;
    return drive(p, vexal_neldermead, opt);
}

// ---------------------------------------------------------------- module

const FunctionDef kLbfgsbDef =
    function<LbfgsbArg>("run_lbfgsb", kLbfgsbParams, kLbfgsbDefaults, kLbfgsbDoc, run_lbfgsb);
const FunctionDef kNelderMeadDef = function<NelderMeadArg>(
    "run_neldermead", kNelderMeadParams, kNelderMeadDefaults, kNelderMeadDoc, run_neldermead);

const Import kImports[] = {{"numpy", "np"}};
const FunctionDef *const kFunctions[] = {&kLbfgsbDef, &kNelderMeadDef};
const ModuleInfo kModule = {
    .name = "_optim", .doc = kModuleDoc, .imports = kImports, .functions = kFunctions};

}  // namespace

}  // namespace vexal::py

PyMODINIT_FUNC PyInit__optim(void) { return vexal::py::module_init(&vexal::py::kModule); }
