// The _kalman entry point of the unscented pruned filter: shapes checked against
// the dimensions the arrays agree on, histories allocated, ukf_hot_loop run
// without the interpreter lock.
#include "_python/vexal_py.hpp"
#include "kalman/_kalman.hpp"
#include "kalman/kalman.h"
#include "kalman/kalman_histories.hpp"

namespace vexal::py::kalman {

namespace {

const char kUkfDoc[] =
    "Run the native second-order unscented Kalman filter.\n\n"
    "ukf_hot_loop(meas_addr, hx, gx, bx, hxx, gxx, hss, gss, steady_state, params, Q, R,\n"
    "             obs, z0, P0, alpha, beta, kappa, jitter, symmetrize=True,\n"
    "             store_history=True)\n\n"
    "meas_addr is the address of a real-valued compiled measurement function taking a\n"
    "pointer to the model variables in levels (states, then controls), a pointer to\n"
    "the parameters and an output pointer for the observables. It must be a valid\n"
    "function of that shape that reads at most len(params) parameters, writes n_obs\n"
    "values and does not use the interpreter: it is called without the interpreter\n"
    "lock and cannot be checked. Array inputs are coerced to contiguous float64 inside\n"
    "the function. Returns (status, out): status is a filter status code of the package\n"
    "(zero on success) and out is the history tuple (x1_pred, x2_pred, x1_filt, x2_filt,\n"
    "x_pred, x_filt, P_pred, P_filt, y_pred, y_filt, innov, std_innov, S) followed by\n"
    "the log-likelihood. The caller maps a non-zero status to the matching exception of\n"
    "its own.";

// Sets a ValueError and returns nullptr, so a check can hand its result straight back as the
// handler's failure value.
PyObject *fail(const char *msg) {
    PyErr_SetString(PyExc_ValueError, msg);
    return nullptr;
}

// ValueError "<msg> <arg> has shape (...)."
PyObject *fail_shape(const char *msg, const View &v, const char *arg) {
    // format_shape renders the view's shape into this fixed buffer, bounded by sizeof shape, for
    // use in the message below.
    char shape[96];
    format_shape(v, shape, sizeof shape);
    PyErr_Format(PyExc_ValueError, "%s %s has shape %s.", msg, arg, shape);
    return nullptr;
}

// One enumerator per entry of kParams, in the same order (21 names), with count after the last;
// a[Arg::x] reads the argument of that name.
enum class Arg {
    meas_addr,
    hx,
    gx,
    bx,
    hxx,
    gxx,
    hss,
    gss,
    steady_state,
    params,
    Q,
    R,
    obs,
    z0,
    P0,
    alpha,
    beta,
    kappa,
    jitter,
    symmetrize,
    store_history,
    count
};
const char *const kParams[] = {"meas_addr", "hx",         "gx",           "bx",     "hxx",  "gxx",
                               "hss",       "gss",        "steady_state", "params", "Q",    "R",
                               "obs",       "z0",         "P0",           "alpha",  "beta", "kappa",
                               "jitter",    "symmetrize", "store_history"};
// Two defaults, both true, matching the two trailing parameters symmetrize and store_history,
// which the docstring shows as True.
const Default kDefaults[] = {Default::flag(true), Default::flag(true)};

// Validates and converts every argument, derives the four dimensions, checks each shape against
// them, allocates the histories and scratch arena, then runs ukf_hot_loop with the lock released.
// Any failure returns nullptr with a Python error set.
PyObject *ukf_hot_loop_py(Args a) {
    u64 meas_addr;
    f64 alpha, beta, kappa, jitter;
    int symmetrize, store_history;
    // Each converter returns a negative value on failure; the || chain stops at the first one, so
    // later arguments are not converted.
    if (to_u64(a[Arg::meas_addr], &meas_addr, "meas_addr") < 0 ||
        to_f64(a[Arg::alpha], &alpha, "alpha") < 0 || to_f64(a[Arg::beta], &beta, "beta") < 0 ||
        to_f64(a[Arg::kappa], &kappa, "kappa") < 0 ||
        to_f64(a[Arg::jitter], &jitter, "jitter") < 0 ||
        to_flag(a[Arg::symmetrize], &symmetrize, "symmetrize") < 0 ||
        to_flag(a[Arg::store_history], &store_history, "store_history") < 0)
        return nullptr;

    View hxv, gxv, bxv, hxxv, gxxv, hssv, gssv, steady_statev, paramsv, Qv, Rv, obsv, z0v, P0v;
    // Arrays are coerced with their expected number of dimensions; obs is the only one passed
    // false as the third argument.
    if (hxv.coerce(a[Arg::hx], 2, true, "hx") < 0 || gxv.coerce(a[Arg::gx], 2, true, "gx") < 0 ||
        bxv.coerce(a[Arg::bx], 2, true, "bx") < 0 || hxxv.coerce(a[Arg::hxx], 3, true, "hxx") < 0 ||
        gxxv.coerce(a[Arg::gxx], 3, true, "gxx") < 0 ||
        hssv.coerce(a[Arg::hss], 1, true, "hss") < 0 ||
        gssv.coerce(a[Arg::gss], 1, true, "gss") < 0 ||
        steady_statev.coerce(a[Arg::steady_state], 1, true, "steady_state") < 0 ||
        paramsv.coerce(a[Arg::params], 1, true, "params") < 0 ||
        Qv.coerce(a[Arg::Q], 2, true, "Q") < 0 || Rv.coerce(a[Arg::R], 2, true, "R") < 0 ||
        obsv.coerce(a[Arg::obs], 2, false, "obs") < 0 ||
        z0v.coerce(a[Arg::z0], 1, true, "z0") < 0 || P0v.coerce(a[Arg::P0], 2, true, "P0") < 0)
        return nullptr;

    // T comes from the rows of obs and n_params from the length of params; both go straight into
    // ukf_inputs.
    const i64 T = obsv.shape(0), n_params = paramsv.shape(0);
    // A zero address would be cast to a function pointer and called without the lock, so it is
    // refused here.
    if (meas_addr == 0)
        return fail(
            "ukf_hot_loop requires a nonzero measurement function address. meas_addr is 0.");
    // These minimum checks run before the vote because hx and obs seed d_state and d_obs.
    if (hxv.shape(0) < 1) return fail_shape("hx must have at least one state.", hxv, "hx");
    if (obsv.shape(1) < 1)
        return fail_shape("obs must have at least one observable column.", obsv, "obs");

    // The rows of hx and gx, the columns of bx and obs define the dimensions;
    // each is the extent most of the arrays that carry it agree on, so that a
    // defining array that disagrees with the others is the one blamed.
    Dimension d_state(hxv.shape(0), 1), d_ctrl(gxv.shape(0)), d_exog(bxv.shape(1)),
        d_obs(obsv.shape(1), 1);
    // Example: hx (3,3), gx (2,3), bx (3,1), hxx (3,3,3), gxx (2,3,3) and hss (4,) give n_state 3,
    // so require_shape below reports hss rather than hx.
    d_state.vote(hxv, {0, 1}, "hx");
    d_state.vote(gxv, {1}, "gx");
    d_state.vote(bxv, {0}, "bx");
    d_state.vote(hxxv, {0, 1, 2}, "hxx");
    d_state.vote(gxxv, {1, 2}, "gxx");
    d_state.vote(hssv, {0}, "hss");
    // n_ctrl has no minimum check, so zero controls are accepted; the null pointers passed further
    // down cover that case.
    d_ctrl.vote(gxv, {0}, "gx");
    d_ctrl.vote(gxxv, {0}, "gxx");
    d_ctrl.vote(gssv, {0}, "gss");
    d_exog.vote(bxv, {1}, "bx");
    d_exog.vote(Qv, {0, 1}, "Q");
    d_obs.vote(obsv, {1}, "obs");
    d_obs.vote(Rv, {0, 1}, "R");
    const i64 n_state = d_state.value(), n_ctrl = d_ctrl.value(), n_exog = d_exog.value(),
              n_obs = d_obs.value();
    // z0 and P0 work on twice the state count, e.g. n_state 3 gives z0 of length 6 and a 6 x 6 P0;
    // steady_state has length n_state + n_ctrl.
    const i64 nz = 2 * n_state, n_var = n_state + n_ctrl;

    // Shapes are checked only after the vote, so the error names the array that disagrees with the
    // agreed dimensions; the first mismatch in this order is the one reported.
    if (require_shape(hxv, {n_state, n_state}, "hx", false,
                      "hx must have shape (n_state, n_state).") < 0 ||
        require_shape(bxv, {n_state, n_exog}, "bx", false,
                      "bx must have shape (n_state, n_exog).") < 0 ||
        require_shape(gxv, {n_ctrl, n_state}, "gx", false,
                      "gx must have shape (n_ctrl, n_state).") < 0 ||
        require_shape(hxxv, {n_state, n_state, n_state}, "hxx", false,
                      "hxx must have shape (n_state, n_state, n_state).") < 0 ||
        require_shape(gxxv, {n_ctrl, n_state, n_state}, "gxx", false,
                      "gxx must have shape (n_ctrl, n_state, n_state).") < 0 ||
        require_shape(hssv, {n_state}, "hss", false, "hss must have shape (n_state,).") < 0 ||
        require_shape(gssv, {n_ctrl}, "gss", false, "gss must have shape (n_ctrl,).") < 0 ||
        require_shape(steady_statev, {n_var}, "steady_state", false,
                      "steady_state must have shape (n_state + n_ctrl,).") < 0 ||
        require_shape(Qv, {n_exog, n_exog}, "Q", false, "Q must have shape (n_exog, n_exog).") <
            0 ||
        require_shape(Rv, {n_obs, n_obs}, "R", false, "R must have shape (n_obs, n_obs).") < 0 ||
        require_shape(z0v, {nz}, "z0", false, "z0 must have shape (2 * n_state,).") < 0 ||
        require_shape(P0v, {nz, nz}, "P0", false,
                      "P0 must have shape (2 * n_state, 2 * n_state).") < 0)
        return nullptr;

    // x1_pred, x2_pred, x1_filt, x2_filt, x_pred, x_filt, P_pred, P_filt, y_pred,
    // y_filt, innov, std_innov, S
    const i64 h = store_history ? T : 0;
    // Thirteen history arrays; when store_history is false, h is 0 and each array has a zero
    // leading extent. The lambda lets allocate size the scratch arena from ukf_arena_len for these
    // dimensions.
    Histories<13> hist;
    const auto arena_len = [&](i64 *len) {
        return ukf_arena_len(n_state, n_ctrl, n_exog, n_obs, len);
    };
    // The order of these shapes must match the order of slots below, because hist.out(i) is bound
    // to slots[i].
    if (hist.allocate({{h, n_state},
                       {h, n_state},
                       {h, n_state},
                       {h, n_state},
                       {h, n_var},
                       {h, n_var},
                       {h, nz, nz},
                       {h, nz, nz},
                       {h, n_obs},
                       {h, n_obs},
                       {h, n_obs},
                       {h, n_obs},
                       {h, n_obs, n_obs}},
                      arena_len) < 0)
        return nullptr;
    // The kernel writes the log-likelihood through outp.loglik; hist.result returns it with the
    // status.
    f64 loglik = 0.0;

    ukf_inputs inp;
    // The integer address is turned into a function pointer through uintptr_t.
    inp.meas = reinterpret_cast<meas_fn>(static_cast<uintptr_t>(meas_addr));
    inp.hx = hxv.f();
    // Optional arrays are passed as null when their extent is zero, so the kernel sees null
    // exactly when n_ctrl, n_exog, n_params or T is 0.
    inp.gx = n_ctrl > 0 ? gxv.f() : nullptr;
    inp.bx = n_exog > 0 ? bxv.f() : nullptr;
    inp.hxx = hxxv.f();
    inp.gxx = n_ctrl > 0 ? gxxv.f() : nullptr;
    inp.hss = hssv.f();
    inp.gss = n_ctrl > 0 ? gssv.f() : nullptr;
    inp.steady_state = steady_statev.f();
    inp.params = n_params > 0 ? paramsv.f() : nullptr;
    inp.Q = n_exog > 0 ? Qv.f() : nullptr;
    inp.R = Rv.f();
    inp.obs = T > 0 ? obsv.f() : nullptr;
    inp.z0 = z0v.f();
    inp.P0 = P0v.f();
    inp.T = T;
    inp.n_state = n_state;
    inp.n_ctrl = n_ctrl;
    inp.n_exog = n_exog;
    inp.n_obs = n_obs;
    inp.n_params = n_params;
    inp.alpha = alpha;
    inp.beta = beta;
    inp.kappa = kappa;
    inp.jitter = jitter;
    inp.symmetrize = symmetrize;
    inp.store_history = store_history;
    ukf_outputs outp;
    f64 **slots[13] = {&outp.x1_pred, &outp.x2_pred,   &outp.x1_filt, &outp.x2_filt, &outp.x_pred,
                       &outp.x_filt,  &outp.P_pred,    &outp.P_filt,  &outp.y_pred,  &outp.y_filt,
                       &outp.innov,   &outp.std_innov, &outp.S};
    // Binds each output pointer to its history buffer, in the same order as the allocate call.
    for (int i = 0; i < 13; ++i) *slots[i] = hist.out(i);
    outp.loglik = &loglik;

    i64 status;
    // Only the kernel call runs without the interpreter lock; meas must not use the interpreter.
    Py_BEGIN_ALLOW_THREADS
        status = ukf_hot_loop(&inp, hist.arena_view.f(), &outp);
    Py_END_ALLOW_THREADS

    return hist.result(status, loglik);
}

}  // namespace

// Registers the handler under the name ukf_hot_loop with its parameter names, defaults and
// docstring, indexed by Arg.
const FunctionDef kUkfDef =
    function<Arg>("ukf_hot_loop", kParams, kDefaults, kUkfDoc, ukf_hot_loop_py);

}  // namespace vexal::py::kalman
