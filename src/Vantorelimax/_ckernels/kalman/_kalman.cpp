// The _kalman extension module: Python entry points of the Kalman filters.
#include "kalman/_kalman.hpp"

#include <cstdio>

#include "_python/vexal_py.hpp"
#include "kalman/kalman.h"
#include "kalman/kalman_histories.hpp"

namespace vexal::py::kalman {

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

// Argument positions. They must stay in the same order as kParams; count is the number of
// parameters.
enum class Arg {
    T,
    nmk,
    A,
    B,
    C,
    d,
    Q,
    R,
    y,
    x0,
    P0,
    symmetrize,
    jitter,
    return_shocks,
    store_history,
    count
};
const char *const kParams[] = {"T",
                               "nmk",
                               "A",
                               "B",
                               "C",
                               "d",
                               "Q",
                               "R",
                               "y",
                               "x0",
                               "P0",
                               "symmetrize",
                               "jitter",
                               "return_shocks",
                               "store_history"};
// In order, these are the defaults of the two trailing parameters, return_shocks=False and
// store_history=True.
const Default kDefaults[] = {Default::flag(false), Default::flag(true)};

// Item i of nmk as an integer, read as the binder reads sequences. An nmk
// with fewer than three items, or one that cannot be indexed, is refused with
// an error that names it.
int nmk_item(PyObject *nmk, Py_ssize_t i, const char *name, i64 *out) {
    // Checked before indexing, so a non-sequence gets a TypeError that names its type instead of
    // an indexing error.
    if (!indexable(nmk)) {
        PyErr_Format(PyExc_TypeError,
                     "nmk must be a sequence of three integers (n, m, k), got %.200s",
                     Py_TYPE(nmk)->tp_name);
        return -1;
    }
    // Items are read in the order 0, 1, 2, so at a failing i exactly i items exist. nmk = (3, 2)
    // fails at i = 2 with "got 2 items". Errors other than IndexError pass through unchanged.
    Ref item(item_at(nmk, i));
    if (!item) {
        if (!PyErr_ExceptionMatches(PyExc_IndexError)) return -1;
        return raise_compat(Compat::index_error,
                            "nmk must have three items (n, m, k), got %zd item%s", i,
                            i == 1 ? "" : "s");
    }
    return to_i64(item.get(), out, name);
}

PyObject *kalman_hot_loop_py(Args a) {
    i64 T, n, m, k;
    int symmetrize, return_shocks, store_history;
    f64 jitter;
    // Scalars are converted first. The first failure returns with its own error set, and the later
    // conversions are not tried.
    if (to_i64(a[Arg::T], &T, "T") < 0 ||
        to_flag(a[Arg::symmetrize], &symmetrize, "symmetrize") < 0 ||
        to_f64(a[Arg::jitter], &jitter, "jitter") < 0 ||
        to_flag(a[Arg::return_shocks], &return_shocks, "return_shocks") < 0 ||
        to_flag(a[Arg::store_history], &store_history, "store_history") < 0)
        return nullptr;
    PyObject *const nmk = a[Arg::nmk];
    if (nmk_item(nmk, 0, "nmk[0]", &n) < 0 || nmk_item(nmk, 1, "nmk[1]", &m) < 0 ||
        nmk_item(nmk, 2, "nmk[2]", &k) < 0)
        return nullptr;
    // Without store_history the histories get zero rows. Shocks are stored only when both flags
    // are set, since shock_T is taken from hist_T.
    const i64 hist_T = store_history ? T : 0;
    const i64 shock_T = return_shocks ? hist_T : 0;

    View Av, Bv, Cv, dv, Qv, Rv, yv, x0v, P0v;
    // Matrices are coerced as 2-d and vectors as 1-d. A failure returns with the coercion's error.
    if (Av.coerce(a[Arg::A], 2, true, "A") < 0 || Bv.coerce(a[Arg::B], 2, true, "B") < 0 ||
        Cv.coerce(a[Arg::C], 2, true, "C") < 0 || dv.coerce(a[Arg::d], 1, true, "d") < 0 ||
        Qv.coerce(a[Arg::Q], 2, true, "Q") < 0 || Rv.coerce(a[Arg::R], 2, true, "R") < 0 ||
        yv.coerce(a[Arg::y], 2, false, "y") < 0 || x0v.coerce(a[Arg::x0], 1, true, "x0") < 0 ||
        P0v.coerce(a[Arg::P0], 2, true, "P0") < 0)
        return nullptr;

    KfHistories h;
    // A negative T is blamed here only when store_history is set; otherwise hist_T is 0 and
    // allocation does not see it.
    if (h.allocate(hist_T, shock_T, n, m, k, kf_arena_len) < 0) {
        // NumPy's refusal of a negative dimension names what gave it.
        if (hist_T < 0)
            append_error("T is %lld", (long long)T);
        else if (n < 0 || m < 0 || k < 0)
            append_error("nmk is (%lld, %lld, %lld)", (long long)n, (long long)m, (long long)k);
        return nullptr;
    }
    // The kernel writes the log-likelihood through the pointer that h.outputs stores.
    f64 loglik = 0.0;

    // The kernel reads every buffer by (n, m, k) and T: each must have exactly
    // its shape (y at least T rows; with T <= 0 it is not read at all). When
    // the arrays agree on a dimension that nmk does not give, nmk is at fault.
    Dimension dn(n), dm(m), dk(k);
    // If nmk = (3, 2, 1) but A, B, x0 and P0 all carry 4 states, then 4 wins the vote.
    // require_defined then reports "nmk[0] is 3, expected 4, the n of A, B, x0 and P0".
    dn.vote(Av, {0, 1}, "A");
    dn.vote(Bv, {0}, "B");
    dn.vote(Cv, {1}, "C");
    dn.vote(x0v, {0}, "x0");
    dn.vote(P0v, {0, 1}, "P0");
    dm.vote(Cv, {0}, "C");
    dm.vote(dv, {0}, "d");
    dm.vote(Rv, {0, 1}, "R");
    // y casts a vote only when T > 0, since it is not read otherwise.
    if (T > 0) dm.vote(yv, {1}, "y");
    dk.vote(Bv, {1}, "B");
    dk.vote(Qv, {0, 1}, "Q");
    // The vote checks come first, so a wrong nmk item is blamed before any single array. Once they
    // pass, the shape checks can compare against nmk's own values.
    if (dn.require_defined("nmk[0]", "n") < 0 || dm.require_defined("nmk[1]", "m") < 0 ||
        dk.require_defined("nmk[2]", "k") < 0 || require_shape(Av, {n, n}, "A") < 0 ||
        require_shape(Bv, {n, k}, "B") < 0 || require_shape(Cv, {m, n}, "C") < 0 ||
        require_shape(dv, {m}, "d") < 0 || require_shape(Qv, {k, k}, "Q") < 0 ||
        require_shape(Rv, {m, m}, "R") < 0 || (T > 0 && require_shape(yv, {T, m}, "y", true) < 0) ||
        require_shape(x0v, {n}, "x0") < 0 || require_shape(P0v, {n, n}, "P0") < 0)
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
    // With T <= 0, y is passed as null rather than as a buffer that was never shape-checked.
    inp.y = T > 0 ? yv.f() : nullptr;
    inp.x0 = x0v.f();
    inp.P0 = P0v.f();
    inp.symmetrize = symmetrize;
    inp.jitter = jitter;
    inp.return_shocks = return_shocks;
    inp.store_history = store_history;
    // The output record points into the history arrays that h allocated, plus &loglik.
    kf_outputs outp = h.outputs(&loglik);

    i64 status;
    // The interpreter lock is released for the kernel call, so the kernel runs only on the raw
    // float64 buffers gathered above.
    Py_BEGIN_ALLOW_THREADS
        status = kf_hot_loop(&inp, h.arena_view.f(), &outp);
    Py_END_ALLOW_THREADS

    return h.result(status, loglik);
}

}  // namespace

// ---------------------------------------------------------------- dimensions

void Dimension::vote(const View &v, std::initializer_list<int> axes, const char *arg) {
    // An array votes only if all its listed axes have the same extent: an A of shape (3, 4) votes
    // nothing for n. Votes below min_ are dropped, and so are votes beyond the eight slots.
    const i64 first = v.shape(*axes.begin());
    for (int ax : axes)
        if (v.shape(ax) != first) return;
    if (first >= min_ && n_ < (int)(sizeof votes_ / sizeof votes_[0])) votes_[n_++] = {first, arg};
}

// Counts how many votes agree on the extent v.
int Dimension::count(i64 v) const {
    int c = 0;
    for (int i = 0; i < n_; ++i) c += votes_[i].value == v;
    return c;
}

// Starts from the defined value and its own vote count. Another value replaces it only with
// strictly more votes, so ties go to the defined value. With defined 3 and votes {4, 4, 3}, the
// counts 2 against 1 give 4.
i64 Dimension::value() const {
    i64 best = defined_;
    int best_count = count(defined_);
    for (int i = 0; i < n_; ++i) {
        const int c = count(votes_[i].value);
        if (c > best_count) {
            best = votes_[i].value;
            best_count = c;
        }
    }
    return best;
}

// Any value other than defined_ came from a vote, so at least one name is written to the list.
int Dimension::require_defined(const char *source, const char *symbol) const {
    const i64 v = value();
    if (v == defined_) return 0;
    // "A, B and x0"
    char names[256];
    size_t used = 0;
    const int agree = count(v);
    // The names are joined with ", " and with " and " before the last. Three agreeing arrays read
    // "A, B and x0". The list stops growing once the 256-byte buffer is full.
    for (int i = 0, k = 0; i < n_ && used < sizeof names; ++i) {
        if (votes_[i].value != v) continue;
        const char *sep = k == 0 ? "" : k + 1 == agree ? " and " : ", ";
        used +=
            (size_t)std::snprintf(names + used, sizeof names - used, "%s%s", sep, votes_[i].arg);
        ++k;
    }
    PyErr_Format(PyExc_ValueError, "%s is %lld, expected %lld, the %s of %s", source,
                 (long long)defined_, (long long)v, symbol, names);
    return -1;
}

namespace {

// NumPy is imported under the alias np when the module initialises.
const Import kImports[] = {{"numpy", "np"}};
// The three entry points, each defined in its own source. Only their addresses are stored here.
const FunctionDef *const kFunctions[] = {&kKalmanDef, &kEkfDef, &kUkfDef};
const ModuleInfo kModule = {
    .name = "_kalman", .doc = kModuleDoc, .imports = kImports, .functions = kFunctions};

}  // namespace

// Binds the Python name, the parameter names and their trailing defaults, the docstring and the C
// callback.
const FunctionDef kKalmanDef =
    function<Arg>("kalman_hot_loop", kParams, kDefaults, kKalmanDoc, kalman_hot_loop_py);

}  // namespace vexal::py::kalman

// The init function's name has to be PyInit_ followed by the module name, _kalman.
PyMODINIT_FUNC PyInit__kalman(void) { return vexal::py::module_init(&vexal::py::kalman::kModule); }
