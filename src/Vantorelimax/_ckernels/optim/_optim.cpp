// The _optim extension module: L-BFGS-B and Nelder-Mead over the built-in
// benchmark objectives, chosen by name and evaluated natively.
#include <cmath>
#include <cstring>
#include <limits>

#include "optim/nelder_mead.h"
#include "optim/optim.h"
#include "_python/vexal_py.hpp"

using namespace vexal::py;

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

// A buffer held until the call returns (the working copy of x0).
struct HeldBuffer {
    Py_buffer b{};
    bool held = false;
    HeldBuffer() = default;
    HeldBuffer(const HeldBuffer &) = delete;
    HeldBuffer &operator=(const HeldBuffer &) = delete;
    ~HeldBuffer() {
        if (held) PyBuffer_Release(&b);
    }
    f64 *f() const { return static_cast<f64 *>(b.buf); }
};

// Everything both entry points prepare before the driver runs.
struct Prepared {
    View x0v, pv, lov, hiv, nbdv;
    HeldBuffer xv;
    Ref x, lo, hi, nbd;
    ObjCtx ctx{0, nullptr};
    vexal_objective_fn obj = nullptr;
    bool has_bounds = false;
    i64 n = 0;
};

// Two values out of one bounds item: a tuple or list must have length 2,
// anything else is iterated.
int unpack_pair(PyObject *item, Ref &a, Ref &b) {
    if (PyTuple_CheckExact(item) || PyList_CheckExact(item)) {
        const Py_ssize_t size = PySequence_Fast_GET_SIZE(item);
        if (size != 2) {
            if (size > 2)
                PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd)", (Py_ssize_t)2);
            else
                PyErr_Format(PyExc_ValueError, "need more than %zd value%.1s to unpack", size,
                             size == 1 ? "" : "s");
            return -1;
        }
        a = Ref::borrow(PySequence_Fast_GET_ITEM(item, 0));
        b = Ref::borrow(PySequence_Fast_GET_ITEM(item, 1));
        return 0;
    }
    Ref it(PyObject_GetIter(item));
    if (!it) return -1;
    Ref *slots[2] = {&a, &b};
    for (Py_ssize_t k = 0; k < 2; ++k) {
        slots[k]->reset(PyIter_Next(it.get()));
        if (!*slots[k]) {
            if (PyErr_Occurred()) return -1;
            PyErr_Format(PyExc_ValueError, "need more than %zd value%.1s to unpack", k, k == 1 ? "" : "s");
            return -1;
        }
    }
    Ref extra(PyIter_Next(it.get()));
    if (extra) {
        PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd)", (Py_ssize_t)2);
        return -1;
    }
    return PyErr_Occurred() ? -1 : 0;
}

// The native 8-byte float, in any spelling of native byte order on x86-64.
bool is_f64_format(const Py_buffer &b) {
    const char *f = b.format ? b.format : "B";
    if (*f == '@' || *f == '=' || *f == '<') ++f;
    return b.itemsize == 8 && f[0] == 'd' && f[1] == '\0';
}

// Holds the buffer of the working copy of x0 that np.array returned, after
// checking that it is a writable C-contiguous one-dimensional float64 array of
// exactly n values, n being the length of the view of x0 taken before. The
// driver walks n values through this very buffer, so an x0 whose buffer
// changed between the two reads, or a replaced np handing back something
// else, is refused here. Every check is made on the buffer that stays held.
int hold_copy(PyObject *arr, i64 n, HeldBuffer &h) {
    if (PyObject_GetBuffer(arr, &h.b, PyBUF_FULL_RO) < 0) return -1;
    h.held = true;
    const Py_buffer &b = h.b;
    if (!is_f64_format(b)) {
        PyErr_Format(PyExc_TypeError, "np.array returned a buffer of format '%s' (itemsize %zd), not float64",
                     b.format ? b.format : "B", b.itemsize);
    } else if (b.readonly) {
        PyErr_SetString(PyExc_ValueError, "np.array returned a read-only array");
    } else if (!PyBuffer_IsContiguous(&b, 'C')) {
        PyErr_SetString(PyExc_ValueError, "np.array returned an array that is not C-contiguous");
    } else if (b.ndim != 1) {
        PyErr_Format(PyExc_ValueError, "Buffer has wrong number of dimensions (expected %d, got %d)", 1,
                     b.ndim);
    } else if (b.shape[0] != (Py_ssize_t)n || b.len != (Py_ssize_t)n * b.itemsize) {
        PyErr_Format(PyExc_ValueError,
                     "the copy of x0 from np.array holds %zd values, not the %lld of x0",
                     b.shape[0], (long long)n);
    } else {
        return 0;
    }
    PyBuffer_Release(&h.b);
    h.held = false;
    return -1;
}

// Steps after the scalar conversions: the copy of x0, params, the bounds and
// the objective lookup.
int prepare(PyObject *objective, PyObject *bounds, PyObject *params, Prepared &p) {
    p.n = p.x0v.array() ? (i64)p.x0v.size() : 0;
    {
        // Names and the keyword tuple are made once; np and its attributes are
        // looked up on every call, as the module's np may be replaced.
        static PyObject *kwnames = nullptr;  // ("dtype", "copy")
        PyObject *array_name = interned("array"), *float64_name = interned("float64");
        if (!kwnames && array_name && float64_name) {
            PyObject *dtype_key = interned("dtype"), *copy_key = interned("copy");
            if (dtype_key && copy_key) kwnames = PyTuple_Pack(2, dtype_key, copy_key);
        }
        if (!kwnames) return -1;
        Ref np(module_global("np"));
        Ref array_fn(np ? PyObject_GetAttr(np.get(), array_name) : nullptr);
        Ref dt(array_fn ? PyObject_GetAttr(np.get(), float64_name) : nullptr);
        if (!dt) return -1;
        PyObject *args[3] = {p.x0v.array() ? p.x0v.array() : Py_None, dt.get(), Py_True};
        p.x.reset(PyObject_Vectorcall(array_fn.get(), args, 1, kwnames));
        if (!p.x || hold_copy(p.x.get(), p.n, p.xv) < 0) return -1;
    }
    p.ctx.n = p.n;
    if (params != Py_None) {
        if (p.pv.coerce(params, 1, true) < 0) return -1;
        p.ctx.p = p.pv.f();
    }
    if (!(p.lo = Ref(np_alloc("zeros", {p.n}))) || p.lov.attach(p.lo.get(), 1, true) < 0 ||
        !(p.hi = Ref(np_alloc("zeros", {p.n}))) || p.hiv.attach(p.hi.get(), 1, true) < 0 ||
        !(p.nbd = Ref(np_alloc("zeros", {p.n}, "int64"))) || p.nbdv.attach(p.nbd.get(), 1, true) < 0)
        return -1;
    p.has_bounds = bounds != Py_None;
    if (p.has_bounds) {
        f64 *lo = p.lov.f(), *hi = p.hiv.f();
        i64 *nbd = p.nbdv.i();
        for (i64 i = 0; i < p.n; ++i) {
            Ref item;
            if (PyList_Check(bounds) || PyTuple_Check(bounds)) {
                item.reset(PySequence_GetItem(bounds, (Py_ssize_t)i));
            } else {
                Ref idx(PyLong_FromLongLong(i));
                item.reset(idx ? PyObject_GetItem(bounds, idx.get()) : nullptr);
            }
            Ref lb, ub;
            if (!item || unpack_pair(item.get(), lb, ub) < 0) return -1;
            const bool has_lo = lb.get() != Py_None, has_hi = ub.get() != Py_None;
            if (has_lo && to_f64(lb.get(), &lo[i]) < 0) return -1;
            if (has_hi && to_f64(ub.get(), &hi[i]) < 0) return -1;
            nbd[i] = has_hi ? 3 - (i64)has_lo : (i64)has_lo;
        }
    }
    p.obj = _objective(objective);
    if (!p.obj) return -1;
    // The quadratic reads n weights and n centres: refuse a shorter params.
    if (p.obj == _obj_quad && p.n > 0 && (!p.ctx.p || (i64)p.pv.size() < 2 * p.n)) {
        PyErr_Format(PyExc_ValueError,
                     "objective 'quad' needs params with at least 2*n = %lld values (weights, then "
                     "centres)",
                     (long long)(2 * p.n));
        return -1;
    }
    return 0;
}

// x0: a writable one-dimensional C-contiguous float64 buffer, or None.
int view_x0(PyObject *x0, View &v) {
    if (x0 == Py_None) return 0;
    if (v.attach(x0, 1, true) < 0) return -1;
    if (std::strcmp(v.format(), "d") != 0) {
        PyErr_Format(PyExc_ValueError, "Buffer dtype mismatch, expected 'double' but got format '%s'",
                     v.format());
        return -1;
    }
    return 0;
}

int check_objective_type(PyObject *objective) {
    if (objective == Py_None || PyUnicode_CheckExact(objective)) return 0;
    PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)",
                 "objective", "str", Py_TYPE(objective)->tp_name);
    return -1;
}

template <class Result>
PyObject *result_dict(PyObject *x, const Result &res) {
    // The keys, in their order of insertion, made and hashed once.
    static PyObject *keys[7] = {};
    if (!keys[0]) {
        static const char *const names[7] = {"x", "fun", "nfev", "nit", "success", "status", "message"};
        PyObject *made[7];
        for (int k = 0; k < 7; ++k)
            if (!(made[k] = interned(names[k]))) return nullptr;
        std::memcpy(keys, made, sizeof keys);
    }
    Ref d(PyDict_New());
    if (!d) return nullptr;
    Ref fun(PyFloat_FromDouble(res.fun)), nfev(PyLong_FromLongLong(res.nfev)),
        nit(PyLong_FromLongLong(res.nit)), status(PyLong_FromLongLong(res.status));
    Ref msg(res.message ? PyUnicode_DecodeUTF8(res.message, (Py_ssize_t)std::strlen(res.message), "strict")
                        : PyUnicode_FromString(""));
    if (!fun || !nfev || !nit || !status || !msg) return nullptr;
    PyObject *values[7] = {x, fun.get(), nfev.get(), nit.get(), res.success ? Py_True : Py_False,
                           status.get(), msg.get()};
    for (int k = 0; k < 7; ++k)
        if (PyDict_SetItem(d.get(), keys[k], values[k]) < 0) return nullptr;
    return d.release();
}

// ---------------------------------------------------------------- entry points

PyObject *run_lbfgsb(PyObject *const *a) {
    Prepared p;
    int m, maxiter, maxfun, maxls;
    f64 factr, pgtol, fd_step;
    if (view_x0(a[1], p.x0v) < 0 || to_i32(a[4], &m) < 0 || to_i32(a[5], &maxiter) < 0 ||
        to_i32(a[6], &maxfun) < 0 || to_i32(a[7], &maxls) < 0 || to_f64(a[8], &factr) < 0 ||
        to_f64(a[9], &pgtol) < 0 || to_f64(a[10], &fd_step) < 0 || check_objective_type(a[0]) < 0)
        return nullptr;
    if (prepare(a[0], a[2], a[3], p) < 0) return nullptr;
    vexal_lbfgsb_options opt;
    opt.m = m;
    opt.maxiter = maxiter;
    opt.maxfun = maxfun;
    opt.maxls = maxls;
    opt.factr = factr;
    opt.pgtol = pgtol;
    opt.fd_step = fd_step;
    vexal_lbfgsb_result res{};
    const i64 *nbd_ptr = p.has_bounds ? p.nbdv.i() : nullptr;
    Py_BEGIN_ALLOW_THREADS
    vexal_lbfgsb(p.obj, &p.ctx, p.n, p.xv.f(), p.lov.f(), p.hiv.f(), nbd_ptr, &opt, &res);
    Py_END_ALLOW_THREADS
    return result_dict(p.x.get(), res);
}

PyObject *run_neldermead(PyObject *const *a) {
    Prepared p;
    int maxiter, maxfun;
    f64 xatol, fatol;
    if (view_x0(a[1], p.x0v) < 0 || to_i32(a[4], &maxiter) < 0 || to_i32(a[5], &maxfun) < 0 ||
        to_f64(a[6], &xatol) < 0 || to_f64(a[7], &fatol) < 0 || check_objective_type(a[0]) < 0)
        return nullptr;
    if (prepare(a[0], a[2], a[3], p) < 0) return nullptr;
    vexal_neldermead_options opt;
    opt.maxiter = maxiter;
    opt.maxfun = maxfun;
    opt.xatol = xatol;
    opt.fatol = fatol;
    vexal_neldermead_result res{};
    const i64 *nbd_ptr = p.has_bounds ? p.nbdv.i() : nullptr;
    Py_BEGIN_ALLOW_THREADS
    vexal_neldermead(p.obj, &p.ctx, p.n, p.xv.f(), p.lov.f(), p.hiv.f(), nbd_ptr, &opt, &res);
    Py_END_ALLOW_THREADS
    return result_dict(p.x.get(), res);
}

const char *const kLbfgsbParams[] = {"objective", "x0", "bounds", "params", "m", "maxiter",
                                     "maxfun", "maxls", "factr", "pgtol", "fd_step"};
const Default kLbfgsbDefaults[] = {
    {DefaultKind::None, 0, 0.0},  {DefaultKind::None, 0, 0.0},   {DefaultKind::Int, 10, 0.0},
    {DefaultKind::Int, 15000, 0.0}, {DefaultKind::Int, 15000, 0.0}, {DefaultKind::Int, 20, 0.0},
    {DefaultKind::Float, 0, 1e7}, {DefaultKind::Float, 0, 1e-5}, {DefaultKind::Float, 0, 0.0}};
const FunctionDef kLbfgsbDef = {{"run_lbfgsb", kLbfgsbParams, 11, 2}, kLbfgsbDefaults, kLbfgsbDoc,
                                run_lbfgsb};

const char *const kNelderMeadParams[] = {"objective", "x0",     "bounds", "params",
                                         "maxiter",   "maxfun", "xatol",  "fatol"};
const Default kNelderMeadDefaults[] = {{DefaultKind::None, 0, 0.0},    {DefaultKind::None, 0, 0.0},
                                       {DefaultKind::Int, 0, 0.0},     {DefaultKind::Int, 0, 0.0},
                                       {DefaultKind::Float, 0, 1e-4},  {DefaultKind::Float, 0, 1e-4}};
const FunctionDef kNelderMeadDef = {{"run_neldermead", kNelderMeadParams, 8, 2}, kNelderMeadDefaults,
                                    kNelderMeadDoc, run_neldermead};

int exec_optim(PyObject *module) {
    if (import_as(module, "numpy", "np") < 0) return -1;
    if (add_function(module, &kLbfgsbDef) < 0 || add_function(module, &kNelderMeadDef) < 0) return -1;
    Ref test(PyDict_New());
    if (!test) return -1;
    return PyModule_AddObjectRef(module, "__test__", test.get());
}

const ModuleInfo kInfo = {"_optim", kModuleDoc, exec_optim};

}  // namespace

PyMODINIT_FUNC PyInit__optim(void) { return module_init(&kInfo); }
