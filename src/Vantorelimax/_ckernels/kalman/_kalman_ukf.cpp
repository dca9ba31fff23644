// The _kalman entry point of the unscented pruned filter: shapes checked against
// the dimensions the arrays define, histories allocated, ukf_hot_loop run
// without the interpreter lock.
#include "kalman/kalman.h"
#include "kalman/kalman_histories.hpp"
#include "_python/vexal_py.hpp"

using namespace vexal::py;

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

PyObject *fail(const char *msg) {
    PyErr_SetString(PyExc_ValueError, msg);
    return nullptr;
}

PyObject *ukf_hot_loop_py(PyObject *const *a) {
    u64 meas_addr;
    f64 alpha, beta, kappa, jitter;
    int symmetrize, store_history;
    if (to_u64(a[0], &meas_addr) < 0 || to_f64(a[15], &alpha) < 0 || to_f64(a[16], &beta) < 0 ||
        to_f64(a[17], &kappa) < 0 || to_f64(a[18], &jitter) < 0 || to_flag(a[19], &symmetrize) < 0 ||
        to_flag(a[20], &store_history) < 0)
        return nullptr;

    View hxv, gxv, bxv, hxxv, gxxv, hssv, gssv, steady_statev, paramsv, Qv, Rv, obsv, z0v, P0v;
    if (hxv.coerce(a[1], 2, true) < 0 || gxv.coerce(a[2], 2, true) < 0 || bxv.coerce(a[3], 2, true) < 0 ||
        hxxv.coerce(a[4], 3, true) < 0 || gxxv.coerce(a[5], 3, true) < 0 ||
        hssv.coerce(a[6], 1, true) < 0 || gssv.coerce(a[7], 1, true) < 0 ||
        steady_statev.coerce(a[8], 1, true) < 0 || paramsv.coerce(a[9], 1, true) < 0 ||
        Qv.coerce(a[10], 2, true) < 0 || Rv.coerce(a[11], 2, true) < 0 ||
        obsv.coerce(a[12], 2, false) < 0 || z0v.coerce(a[13], 1, true) < 0 || P0v.coerce(a[14], 2, true) < 0)
        return nullptr;

    const i64 n_state = hxv.shape(0), n_ctrl = gxv.shape(0), n_exog = bxv.shape(1);
    const i64 T = obsv.shape(0), n_obs = obsv.shape(1), n_params = paramsv.shape(0);
    const i64 nz = 2 * n_state, n_var = n_state + n_ctrl;

    if (meas_addr == 0) return fail("ukf_hot_loop requires a nonzero measurement function address.");
    if (n_state < 1) return fail("hx must have at least one state.");
    if (n_obs < 1) return fail("obs must have at least one observable column.");
    if (hxv.shape(1) != n_state) return fail("hx must have shape (n_state, n_state).");
    if (bxv.shape(0) != n_state) return fail("bx must have shape (n_state, n_exog).");
    if (gxv.shape(1) != n_state) return fail("gx must have shape (n_ctrl, n_state).");
    if (hxxv.shape(0) != n_state || hxxv.shape(1) != n_state || hxxv.shape(2) != n_state)
        return fail("hxx must have shape (n_state, n_state, n_state).");
    if (gxxv.shape(0) != n_ctrl || gxxv.shape(1) != n_state || gxxv.shape(2) != n_state)
        return fail("gxx must have shape (n_ctrl, n_state, n_state).");
    if (hssv.shape(0) != n_state) return fail("hss must have shape (n_state,).");
    if (gssv.shape(0) != n_ctrl) return fail("gss must have shape (n_ctrl,).");
    if (steady_statev.shape(0) != n_var) return fail("steady_state must have shape (n_state + n_ctrl,).");
    if (Qv.shape(0) != n_exog || Qv.shape(1) != n_exog) return fail("Q must have shape (n_exog, n_exog).");
    if (Rv.shape(0) != n_obs || Rv.shape(1) != n_obs) return fail("R must have shape (n_obs, n_obs).");
    if (z0v.shape(0) != nz) return fail("z0 must have shape (2 * n_state,).");
    if (P0v.shape(0) != nz || P0v.shape(1) != nz)
        return fail("P0 must have shape (2 * n_state, 2 * n_state).");

    const i64 hist_T = store_history ? T : 0;
    i64 arena_len;
    Ref x1_pred(np_alloc("zeros", {hist_T, n_state})), x2_pred, x1_filt, x2_filt, x_pred, x_filt, P_pred,
        P_filt, y_pred, y_filt, innov, std_innov, S, arena;
    if (!x1_pred || !(x2_pred = Ref(np_alloc("zeros", {hist_T, n_state}))) ||
        !(x1_filt = Ref(np_alloc("zeros", {hist_T, n_state}))) ||
        !(x2_filt = Ref(np_alloc("zeros", {hist_T, n_state}))) ||
        !(x_pred = Ref(np_alloc("zeros", {hist_T, n_var}))) ||
        !(x_filt = Ref(np_alloc("zeros", {hist_T, n_var}))) ||
        !(P_pred = Ref(np_alloc("zeros", {hist_T, nz, nz}))) ||
        !(P_filt = Ref(np_alloc("zeros", {hist_T, nz, nz}))) ||
        !(y_pred = Ref(np_alloc("zeros", {hist_T, n_obs}))) ||
        !(y_filt = Ref(np_alloc("zeros", {hist_T, n_obs}))) ||
        !(innov = Ref(np_alloc("zeros", {hist_T, n_obs}))) ||
        !(std_innov = Ref(np_alloc("zeros", {hist_T, n_obs}))) ||
        !(S = Ref(np_alloc("zeros", {hist_T, n_obs, n_obs}))) ||
        ukf_arena_len(n_state, n_ctrl, n_exog, n_obs, &arena_len) < 0 ||
        !(arena = Ref(np_alloc("empty", {arena_len}))))
        return nullptr;
    f64 loglik = 0.0;
    View x1_pred_mv, x2_pred_mv, x1_filt_mv, x2_filt_mv, x_pred_mv, x_filt_mv, P_pred_mv, P_filt_mv,
        y_pred_mv, y_filt_mv, innov_mv, std_innov_mv, S_mv, arena_mv;
    if (x1_pred_mv.attach(x1_pred.get(), 2, true) < 0 || x2_pred_mv.attach(x2_pred.get(), 2, true) < 0 ||
        x1_filt_mv.attach(x1_filt.get(), 2, true) < 0 || x2_filt_mv.attach(x2_filt.get(), 2, true) < 0 ||
        x_pred_mv.attach(x_pred.get(), 2, true) < 0 || x_filt_mv.attach(x_filt.get(), 2, true) < 0 ||
        P_pred_mv.attach(P_pred.get(), 3, true) < 0 || P_filt_mv.attach(P_filt.get(), 3, true) < 0 ||
        y_pred_mv.attach(y_pred.get(), 2, true) < 0 || y_filt_mv.attach(y_filt.get(), 2, true) < 0 ||
        innov_mv.attach(innov.get(), 2, true) < 0 || std_innov_mv.attach(std_innov.get(), 2, true) < 0 ||
        S_mv.attach(S.get(), 3, true) < 0 || arena_mv.attach(arena.get(), 1, true) < 0)
        return nullptr;

    // Backstop: every buffer holds what the kernel reads by its dimensions (the
    // shape checks above already imply it; a correctly shaped call always passes).
    const i64 ns2 = need_mul(n_state, n_state);
    if (require_size(hxv, ns2, "hx") < 0 || require_size(gxv, need_mul(n_ctrl, n_state), "gx") < 0 ||
        require_size(bxv, need_mul(n_state, n_exog), "bx") < 0 ||
        require_size(hxxv, need_mul(n_state, ns2), "hxx") < 0 ||
        require_size(gxxv, need_mul(n_ctrl, ns2), "gxx") < 0 || require_size(hssv, n_state, "hss") < 0 ||
        require_size(gssv, n_ctrl, "gss") < 0 || require_size(steady_statev, n_var, "steady_state") < 0 ||
        require_size(Qv, need_mul(n_exog, n_exog), "Q") < 0 || require_size(Rv, need_mul(n_obs, n_obs), "R") < 0 ||
        require_size(obsv, need_mul(T, n_obs), "obs") < 0 || require_size(z0v, nz, "z0") < 0 ||
        require_size(P0v, need_mul(nz, nz), "P0") < 0)
        return nullptr;

    ukf_inputs inp;
    inp.meas = reinterpret_cast<meas_fn>(static_cast<uintptr_t>(meas_addr));
    inp.hx = hxv.f();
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
    const bool hist = hist_T > 0;
    ukf_outputs outp;
    outp.x1_pred = hist ? x1_pred_mv.f() : nullptr;
    outp.x2_pred = hist ? x2_pred_mv.f() : nullptr;
    outp.x1_filt = hist ? x1_filt_mv.f() : nullptr;
    outp.x2_filt = hist ? x2_filt_mv.f() : nullptr;
    outp.x_pred = hist ? x_pred_mv.f() : nullptr;
    outp.x_filt = hist ? x_filt_mv.f() : nullptr;
    outp.P_pred = hist ? P_pred_mv.f() : nullptr;
    outp.P_filt = hist ? P_filt_mv.f() : nullptr;
    outp.y_pred = hist ? y_pred_mv.f() : nullptr;
    outp.y_filt = hist ? y_filt_mv.f() : nullptr;
    outp.innov = hist ? innov_mv.f() : nullptr;
    outp.std_innov = hist ? std_innov_mv.f() : nullptr;
    outp.S = hist ? S_mv.f() : nullptr;
    outp.loglik = &loglik;

    i64 status;
    Py_BEGIN_ALLOW_THREADS
    status = ukf_hot_loop(&inp, arena_mv.f(), &outp);
    Py_END_ALLOW_THREADS

    Ref st(PyLong_FromLongLong(status));
    Ref ll(st ? PyFloat_FromDouble(loglik) : nullptr);
    if (!ll) return nullptr;
    Ref out(PyTuple_Pack(14, x1_pred.get(), x2_pred.get(), x1_filt.get(), x2_filt.get(), x_pred.get(),
                         x_filt.get(), P_pred.get(), P_filt.get(), y_pred.get(), y_filt.get(), innov.get(),
                         std_innov.get(), S.get(), ll.get()));
    if (!out) return nullptr;
    return PyTuple_Pack(2, st.get(), out.get());
}

const char *const kUkfParams[] = {"meas_addr", "hx",    "gx",  "bx",           "hxx",   "gxx",   "hss",
                                  "gss",       "steady_state", "params", "Q", "R",     "obs",   "z0",
                                  "P0",        "alpha", "beta", "kappa",        "jitter", "symmetrize",
                                  "store_history"};
const Default kUkfDefaults[] = {{DefaultKind::True, 0, 0.0}, {DefaultKind::True, 0, 0.0}};

}  // namespace

namespace vexal::py {
extern const FunctionDef kUkfDef;
const FunctionDef kUkfDef = {{"ukf_hot_loop", kUkfParams, 21, 19}, kUkfDefaults, kUkfDoc, ukf_hot_loop_py};
}  // namespace vexal::py
