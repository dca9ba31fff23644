/* CPython plumbing shared by the three extension modules: owning references,
   the module definition with its process-wide guards, the function type and its
   argument binder, scalar conversions and typed buffer views. */
#ifndef VEXAL_PY_HPP
#define VEXAL_PY_HPP

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <initializer_list>

#include "_common/vexal_common.h"

namespace vexal::py {

/* Owning reference: releases what it holds on every path. */
class Ref {
    PyObject *p_ = nullptr;

public:
    Ref() = default;
    explicit Ref(PyObject *p) : p_(p) {} /* steals p */
    static Ref borrow(PyObject *p) {
        Py_XINCREF(p);
        return Ref(p);
    }
    Ref(const Ref &) = delete;
    Ref &operator=(const Ref &) = delete;
    Ref(Ref &&o) noexcept : p_(o.p_) { o.p_ = nullptr; }
    Ref &operator=(Ref &&o) noexcept {
        if (this != &o) {
            Py_XDECREF(p_);
            p_ = o.p_;
            o.p_ = nullptr;
        }
        return *this;
    }
    ~Ref() { Py_XDECREF(p_); }
    PyObject *get() const { return p_; }
    PyObject *release() {
        PyObject *t = p_;
        p_ = nullptr;
        return t;
    }
    void reset(PyObject *p = nullptr) {
        Py_XDECREF(p_);
        p_ = p;
    }
    explicit operator bool() const { return p_ != nullptr; }
};

/* ---- argument binding ---- */

/* Parameters of a callable: every one positional-or-keyword, the first
   n_required without a default. */
struct Params {
    const char *func_name;
    const char *const *names;
    Py_ssize_t n;
    Py_ssize_t n_required;
};

/* Binds vectorcall arguments by Python's rules into values[0..n) (borrowed
   references; nullptr where the parameter was not given). Returns 0, or -1
   with TypeError set. */
int bind(const Params &p, PyObject *const *args, size_t nargsf, PyObject *kwnames,
         PyObject **values);

/* Default values of the trailing optional parameters. */
enum class DefaultKind { None, False, True, Int, Float };
struct Default {
    DefaultKind kind;
    long long i;
    double f;
};
PyObject *make_default(const Default &d); /* new reference */

/* ---- function type ---- */

/* The implementation receives every parameter, defaults filled in. */
typedef PyObject *(*Impl)(PyObject *const *values);

struct FunctionDef {
    Params params;
    const Default *defaults; /* params.n - params.n_required entries */
    const char *doc;
    Impl impl;
};

/* Creates the function object and binds it in the module under its name. */
int add_function(PyObject *module, const FunctionDef *def);

/* ---- scalar conversions ---- */

/* Integers: an int unchanged, anything else through its __int__ (a float is
   truncated); TypeError "an integer is required" without one. */
int to_i64(PyObject *o, i64 *out);
/* 32-bit integers: as to_i64, OverflowError outside the int range. */
int to_i32(PyObject *o, int *out);
/* Addresses: as to_i64, unsigned; OverflowError for a negative value. */
int to_u64(PyObject *o, u64 *out);
/* Floats through the object's float conversion. */
int to_f64(PyObject *o, f64 *out);
/* Flags: True, False and None (false) directly, anything else by truth value. */
int to_flag(PyObject *o, int *out);

/* ---- module globals and NumPy ---- */

/* The interned Python string of a name used on every call, made once per
   process (borrowed reference). */
PyObject *interned(const char *text);
/* The module global `name` (or builtin), looked up now; new reference. */
PyObject *module_global(const char *name);
/* np.<fn>(shape, dtype=np.<dtype>) through the module global np; TypeError
   unless the result is a writable C-contiguous buffer of that dtype, ValueError
   unless it has exactly that shape. */
PyObject *np_alloc(const char *fn, std::initializer_list<i64> shape, const char *dtype = "float64");

/* ---- typed views ---- */

/* A C-contiguous buffer view of fixed rank over an array, held until the view
   is destroyed. */
class View {
    Ref arr_;
    Py_buffer buf_{};
    bool held_ = false;

public:
    View() = default;
    View(const View &) = delete;
    View &operator=(const View &) = delete;
    ~View() { release(); }
    void release() {
        if (held_) PyBuffer_Release(&buf_);
        held_ = false;
        arr_.reset();
    }
    /* np.ascontiguousarray(obj, dtype=np.<dtype>), then the view; TypeError
       when the result is not of that dtype. Only the
       observation matrix is viewed read-only; every other view asks for a
       writable buffer. */
    int coerce(PyObject *obj, int ndim, bool writable, const char *dtype = "float64");
    /* View of an existing array (takes a reference). */
    int attach(PyObject *arr, int ndim, bool writable);
    void *data() const { return buf_.buf; }
    f64 *f() const { return static_cast<f64 *>(buf_.buf); }
    i64 *i() const { return static_cast<i64 *>(buf_.buf); }
    Py_ssize_t size() const { return buf_.itemsize ? buf_.len / buf_.itemsize : 0; }
    Py_ssize_t shape(int d) const { return buf_.shape[d]; }
    PyObject *array() const { return arr_.get(); }
    const char *format() const { return buf_.format ? buf_.format : "B"; }
};

/* ValueError "<what> ..." unless the view holds at least `need` elements (a
   negative or zero need always passes). */
int require_size(const View &v, i64 need, const char *arg);

/* a*b as an element count: 0 when either is not positive, INT64_MAX when the
   product does not fit (so that no buffer passes the size check). */
inline i64 need_mul(i64 a, i64 b) {
    if (a <= 0 || b <= 0) return 0;
    i64 r;
    return __builtin_mul_overflow(a, b, &r) ? INT64_MAX : r;
}

/* ---- module definition ---- */

struct ModuleInfo {
    const char *name; /* short name, "_kalman" */
    const char *doc;
    int (*exec)(PyObject *module); /* the module's top level */
};

/* The PyInit result: a multi-phase definition whose create slot enforces the
   one-interpreter rule and whose exec slot refuses re-initialisation into a
   second module object, checks the Python version and runs info->exec. */
PyObject *module_init(const ModuleInfo *info);

/* `import <what> as <as>` into the module. */
int import_as(PyObject *module, const char *what, const char *as);

}  // namespace vexal::py

#endif
