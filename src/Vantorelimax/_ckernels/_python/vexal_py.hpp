/* CPython plumbing shared by the three extension modules: owning references,
   the module definition with its process-wide guards, the function type and its
   argument binder, argument checks, scalar conversions, the module's np and
   typed buffer views. */
#ifndef VEXAL_PY_HPP
#define VEXAL_PY_HPP

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <initializer_list>
#include <span>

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

constexpr Py_ssize_t kMaxParams = 32;

/* Parameters of a callable: every one positional-or-keyword, the first
   n_required without a default. Made by params() or function() below, which
   count them from the name table. */
struct Params {
    const char *func_name;
    const char *const *names;
    Py_ssize_t n;
    Py_ssize_t n_required;
};

/* A callable without parameters, and one whose parameters are all required. */
constexpr Params params(const char *func_name) { return {func_name, nullptr, 0, 0}; }
template <std::size_t N>
constexpr Params params(const char *func_name, const char *const (&names)[N]) {
    static_assert(N <= kMaxParams);
    return {func_name, names, N, N};
}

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
    static constexpr Default none() { return {DefaultKind::None, 0, 0.0}; }
    static constexpr Default flag(bool v) {
        return {v ? DefaultKind::True : DefaultKind::False, 0, 0.0};
    }
    static constexpr Default integer(long long v) { return {DefaultKind::Int, v, 0.0}; }
    static constexpr Default real(double v) { return {DefaultKind::Float, 0, v}; }
};
PyObject *make_default(const Default &d); /* new reference */

/* ---- function type ---- */

/* The arguments of a call, every parameter bound (defaults filled in), read
   by the entry point's enum of parameter positions. */
class Args {
    PyObject *const *v_;

  public:
    explicit Args(PyObject *const *v) : v_(v) {}
    template <class Pos> PyObject *operator[](Pos pos) const {
        return v_[static_cast<Py_ssize_t>(pos)];
    }
};

typedef PyObject *(*Impl)(Args args);

struct FunctionDef {
    Params params;
    const Default *defaults; /* params.n - params.n_required entries */
    const char *doc;
    Impl impl;
};

/* The definition of an entry point whose parameter positions are the
   enumerators of Pos (Pos::count last): one name per position, the last D
   with `defaults`. */
template <class Pos, std::size_t N, std::size_t D>
constexpr FunctionDef function(const char *name, const char *const (&names)[N],
                               const Default (&defaults)[D], const char *doc, Impl impl) {
    static_assert(N == static_cast<std::size_t>(Pos::count), "one name per parameter position");
    static_assert(D <= N && N <= kMaxParams);
    return {{name, names, N, N - D}, defaults, doc, impl};
}
template <class Pos, std::size_t N>
constexpr FunctionDef function(const char *name, const char *const (&names)[N], const char *doc,
                               Impl impl) {
    static_assert(N == static_cast<std::size_t>(Pos::count), "one name per parameter position");
    return {params(name, names), nullptr, doc, impl};
}

/* ---- argument checks ---- */

/* Exactly `type` or None, else TypeError "Argument '<arg>' has incorrect type
   (expected <type>, got <type of o>)". */
int check_arg_type(PyObject *o, PyTypeObject *type, const char *arg);
/* Exactly `type` (or None where none_ok), else TypeError "Expected <type>, got
   <type of o>"; None where not none_ok is "cannot pass None into a C function
   argument that is declared 'not None'". */
int check_type(PyObject *o, PyTypeObject *type, bool none_ok);

/* Item i of a sequence (new reference): a list or tuple indexed directly,
   anything else through its own __getitem__ with the int i. */
PyObject *item_at(PyObject *seq, Py_ssize_t i);
/* Item i of a sequence as an integer (to_i64, named arg in its errors). */
int item_i64(PyObject *seq, Py_ssize_t i, i64 *out, const char *arg = nullptr);
/* Whether o can be indexed at all (a __getitem__ of its type). */
bool indexable(PyObject *o);

/* ---- argument errors ---- */

/* Argument errors that were once raised as AttributeError or IndexError, now
   TypeError or ValueError with a message naming the argument. The exception
   is an instance of both types, so that callers catching the old one keep
   working; pickled, it comes back as the new type alone, since the class is
   not a module attribute. */
enum class Compat {
    attribute_error, /* TypeError and AttributeError */
    index_error,     /* ValueError and IndexError */
};
/* Raises the formatted message (PyUnicode_FromFormat) as that type, the
   exception being handled, if any, kept as its suppressed context (as
   `raise ... from None` does). Returns -1. */
int raise_compat(Compat kind, const char *fmt, ...);
/* The class itself, made on first use (borrowed; null with an exception). */
PyObject *compat_type(Compat kind);

/* Python's two-target unpacking of obj into a and b. The two ways differ in
   their messages and in what a non-iterable raises; given the name of obj,
   every error of the unpacking goes on with "<arg> is <what obj is>, expected
   <what>" (what: "a (lo, hi) pair", say). */
enum class PairMessages {
    /* "need more than 1 value to unpack"; the error of iter() as it is */
    need_more,
    /* "not enough values to unpack (expected 2, got 1)"; "cannot unpack
       non-iterable int object" */
    not_enough,
};
int unpack_pair(PyObject *obj, Ref &a, Ref &b, PairMessages messages, const char *arg = nullptr,
                const char *what = "two values");

/* ---- naming the argument in an error ---- */

/* The exception being raised, held aside while a message about it is made
   (which may call Python code), then raised again: by raise(), or as it was
   when the holder goes out of scope. */
class PendingError {
    PyObject *exc_ = nullptr;
    void extend(PyObject *detail);

  public:
    PendingError();
    ~PendingError();
    PendingError(const PendingError &) = delete;
    PendingError &operator=(const PendingError &) = delete;
    /* Raises it again, its message gone on with `detail` as append_error
       says (unchanged when detail is null). Returns -1. */
    int raise(PyObject *detail);
};

/* What an argument is, for a message: "None", "'5'", "[1.0, 2.0]" (the repr of
   a short scalar, string or sequence), "a read-only float64 array of shape
   (2, 2)" (anything with a dtype and a shape; read-only and non-contiguous
   buffers are said so), "a list of 40 items", "a generator object". Made while
   no exception is set; an error while describing falls back to the type's
   name. New reference, null only when even that fails. */
PyObject *describe(PyObject *o);

/* With an argument error set (a TypeError, ValueError or OverflowError whose
   one argument is its message), its message goes on with the text of fmt
   (PyUnicode_FromFormat): after ": ", or as a sentence of its own after a
   message that ends in a full stop. The exception keeps its type, traceback
   and context; any other exception is left as it is. Returns -1. */
int append_error(const char *fmt, ...);
/* append_error("<arg> is <describe(given)><tail>"). Returns -1. */
int name_arg(const char *arg, PyObject *given, const char *tail = "");

/* ---- scalar conversions ---- */

/* Integers: an int unchanged, anything else through its __int__ (a float is
   truncated); TypeError "an integer is required" without one. A value out of
   range raises OverflowError; given the argument's name, its message goes on
   to name the argument, its value and the range (raise_int_range), and any
   other error of the conversion goes on with "<arg> is <what was given>"
   (name_arg). */
int to_i64(PyObject *o, i64 *out, const char *arg = nullptr);
/* 32-bit integers: as to_i64, OverflowError "value too large to convert to
   int" outside the int range. */
int to_i32(PyObject *o, int *out, const char *arg = nullptr);
/* Addresses: as to_i64, unsigned; OverflowError "can't convert negative value
   to size_t" for a negative value. */
int to_u64(PyObject *o, u64 *out, const char *arg = nullptr);

enum class IntRange { i32, i64, u64 };
/* OverflowError for the integer `value` (already converted by __int__)
   outside `range`: the converter's own message, then "<arg> is <value>,
   expected an integer from <lo> to <hi>" (an address for u64). Returns -1. */
int raise_int_range(PyObject *value, const char *arg, IntRange range);
/* Floats through the object's float conversion. An int beyond the float
   range raises OverflowError; given the argument's name, its message goes on
   to name the argument and its size (raise_float_range), and any other error
   with "<arg> is <what was given>". */
int to_f64(PyObject *o, f64 *out, const char *arg = nullptr);
/* OverflowError "int too large to convert to float: <arg> is an integer of
   <n> bits, expected a float" for the int `value`. Returns -1. */
int raise_float_range(PyObject *value, const char *arg);
/* Flags: True, False and None (false) directly, anything else by truth value;
   an error of the truth test goes on with "<arg> is <what was given>". */
int to_flag(PyObject *o, int *out, const char *arg = nullptr);

/* ---- module globals and NumPy ---- */

/* The interned Python string of a name used on every call, made once per
   process (borrowed reference). */
PyObject *interned(const char *text);
/* The module global `name` (or builtin), looked up now; new reference. */
PyObject *module_global(const char *name);
/* The module global `name` called with args; new reference. */
PyObject *call_global(const char *name, std::initializer_list<PyObject *> args);
/* np.<fn>(*args, dtype=np.<dtype>), with copy=True after the dtype where
   asked, through the module global np: looked up on every call, as a caller
   may replace it, np.<fn> before np.<dtype>. */
PyObject *np_call(const char *fn, std::initializer_list<PyObject *> args, const char *dtype,
                  bool copy = false);
/* np.<fn>(shape, dtype=np.<dtype>), the shape an int for one dimension, checked
   to be a writable C-contiguous array of that dtype (View::take_np with
   NpLayout::ask) and exactly that shape (ValueError "np.<fn> returned an array
   of ... not the shape requested"). */
PyObject *np_alloc(const char *fn, std::span<const i64> shape, const char *dtype = "float64");
inline PyObject *np_alloc(const char *fn, std::initializer_list<i64> shape,
                          const char *dtype = "float64") {
    return np_alloc(fn, std::span<const i64>(shape.begin(), shape.size()), dtype);
}

/* ---- typed views ---- */

/* How an array from np that a kernel writes through is held: its format is
   checked first (TypeError "np.<fn> returned a buffer of format ..., not
   <dtype>"), then that it is writable and C-contiguous, reported the way the
   caller asks: */
enum class NpLayout {
    /* asked of the exporter with the buffer request: its own error stands */
    ask,
    /* checked: TypeError "np.<fn> returned a <type> object, not an <dtype>
       array" without a buffer, "np.<fn> returned a read-only buffer, not a
       writable C-contiguous one" (or "a non-contiguous buffer") */
    type_error,
    /* checked: ValueError "np.<fn> returned a read-only array", then "np.<fn>
       returned an array that is not C-contiguous" */
    value_error,
};

/* A C-contiguous buffer view of fixed rank over an array, held until the view
   is destroyed. */
class View {
    Ref arr_;
    Py_buffer buf_{};
    bool held_ = false;

    int hold(PyObject *arr, int flags);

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
       writable buffer. Every error (NumPy's, the rank, a read-only buffer)
       keeps its message as its start and goes on to name the argument `arg`
       and what was given: "A has shape (4,)", "P0 is None, which converts to
       an array of shape (1,)", "A is a read-only float64 array of shape (2, 2)". */
    int coerce(PyObject *obj, int ndim, bool writable, const char *arg,
               const char *dtype = "float64");
    /* View of an existing array (takes a reference). */
    int attach(PyObject *arr, int ndim, bool writable);
    /* View of an argument that must already be a C-contiguous buffer of the
       native 8-byte float or integer `dtype`, of rank ndim, and writable
       where asked: the buffer protocol's own errors, then the rank error, then
       ValueError "Buffer dtype mismatch, expected 'double' but got format
       '<f>'" (int64: 'long'), each going on to name `arg` and what was given. */
    int take_arg(PyObject *obj, int ndim, bool writable, const char *arg,
                 const char *dtype = "float64");
    /* View of what np.<fn> returned, of the dtype and layout above; the rank
       and shape are left to the caller (require_ndim, require_np_shape). */
    int take_np(PyObject *arr, const char *fn, const char *dtype, NpLayout layout);
    /* ValueError "Buffer has wrong number of dimensions (expected <ndim>, got
       <its rank>)" unless the view has rank ndim; the view is released then. */
    int require_ndim(int ndim);
    /* ValueError "np.<fn> returned an array of <rank> dimensions and <size>
       values, not the shape requested" unless the view has exactly `shape`. */
    int require_np_shape(const char *fn, std::span<const i64> shape) const;
    void *data() const { return buf_.buf; }
    f64 *f() const { return static_cast<f64 *>(buf_.buf); }
    i64 *i() const { return static_cast<i64 *>(buf_.buf); }
    Py_ssize_t size() const { return buf_.itemsize ? buf_.len / buf_.itemsize : 0; }
    Py_ssize_t nbytes() const { return buf_.len; }
    Py_ssize_t itemsize() const { return buf_.itemsize; }
    int ndim() const { return buf_.ndim; }
    Py_ssize_t shape(int d) const { return buf_.shape[d]; }
    PyObject *array() const { return arr_.get(); }
    const char *format() const { return buf_.format ? buf_.format : "B"; }
    /* Whether the view holds the native 8-byte float or integer that `dtype`
       ("float64" or "int64") names, with or without a native byte-order mark. */
    bool has_format(const char *dtype) const;
};

/* ValueError "<arg> has shape (a, b), expected (c, d)" unless the view, of
   rank want.size() (at most 3), has exactly the shape want; with more_rows its
   first extent may also exceed want's. A `lead` sentence goes first. */
int require_shape(const View &v, std::initializer_list<i64> want, const char *arg,
                  bool more_rows = false, const char *lead = nullptr);
/* "(3, 3)", "(3,)": the view's shape, as in the messages above. */
void format_shape(const View &v, char *buf, size_t cap);

/* ---- module definition ---- */

/* `import <module> as <as>` at the module's top level. */
struct Import {
    const char *module;
    const char *as;
};

struct ModuleInfo {
    const char *name; /* short name, "_kalman" */
    const char *doc;
    std::span<const Import> imports;
    std::span<const FunctionDef *const> functions;
    int (*exec)(PyObject *module) = nullptr; /* what comes before the imports */
};

/* The PyInit result: a multi-phase definition whose create slot enforces the
   one-interpreter rule and whose exec slot refuses re-initialisation into a
   second module object, checks the Python version, then runs info->exec,
   the imports, binds the functions under their names and sets __test__ = {}. */
PyObject *module_init(const ModuleInfo *info);

}  // namespace vexal::py

#endif
