// Copy and simulation steps with their runners. Each flat block is laid
// out by one function over an arena cursor: the step carves it, the sizer walks
// it without a buffer. The order-1 recursion is specialised for small state
// counts, where the fixed trip counts unroll.
#include "monte_carlo/core_steps.h"

#include <cstring>

#include "_common/vexal_arena.hpp"
#include "core/pruned.hpp"
#include "monte_carlo/steps.hpp"

using vexal::arena_cursor;
using vexal::mc::as;
using vexal::mc::vexal_mc_finish_status;
using vexal::mc::walked_count;

namespace {

// ---- simulation rows

struct order1_row {
    f64 *A, *B, *x0, *shock, *params;
};

// The order of the take calls fixes every block's offset in the arena: A (n by n), B (n by k), x0
// (n), shock (T by k), then params (n_par). The sizer and the step both lay the row out through
// this one function, so the size they compute and the offsets they use stay in step.
void order1_layout(arena_cursor<f64> &c, i64 n, i64 k, i64 T, i64 n_par, order1_row &r) {
    c.take(r.A, n, n);
    c.take(r.B, n, k);
    c.take(r.x0, n);
    c.take(r.shock, T, k);
    c.take(r.params, n_par);
}

struct order2_row {
    vexal::core::pruned_model model;
    const f64 *steady_state, *x0;
    f64 *shock, *params;
    vexal::core::pruned_scratch scratch;
};

// Blocks follow the same single-layout rule as order1_layout; the steady state spans nx+ny entries
// so it lines up with one [states | controls] row, and the scratch is carved last.
void order2_layout(arena_cursor<f64> &c, i64 nx, i64 ny, i64 ne, i64 T, i64 n_par, order2_row &r) {
    vexal::core::pruned_model &m = r.model;
    m.hx = c.take(nx, nx);
    m.gx = c.take(ny, nx);
    m.bx = c.take(nx, ne);
    m.hxx = c.take(nx, nx, nx);
    m.gxx = c.take(ny, nx, nx);
    m.hss = c.take(nx);
    m.gss = c.take(ny);
    m.nx = nx;
    m.ny = ny;
    m.ne = ne;
    r.steady_state = c.take(vexal::wrap_add(nx, ny));
    r.x0 = c.take(nx);
    c.take(r.shock, T, ne);
    c.take(r.params, n_par);
    vexal::core::pruned_scratch_layout(c, nx, r.scratch);
}

// x_t = A x_(t-1) + B e_t, written to row t of states; the previous state is
// read back from the row (a callback that changes it changes the path).
template <int NC>
void order1_loop(const f64 *A, const f64 *B, const f64 *x0, const f64 *shock, f64 *params, i64 T,
                 i64 n_rt, i64 k, i64 m, vexal_measurement_fn meas, f64 *states, f64 *obs) {
    // A positive NC makes n a compile-time constant so the loops over n unroll; NC of 0 falls back
    // to the runtime count.
    const i64 n = NC > 0 ? NC : n_rt;
    const f64 *prev = x0;
    for (i64 t = 0; t < T; ++t) {
        f64 *x = states + t * n;
        const f64 *e = shock + t * k;
        for (i64 i = 0; i < n; ++i) {
            const f64 *Ai = A + i * n;
            const f64 *Bi = B + i * k;
            f64 acc = 0.0;
            // Example with n=2, k=1: x[0] = A00*prev0 + A01*prev1 + B00*e0.
            for (i64 j = 0; j < n; ++j) acc += Ai[j] * prev[j];
            for (i64 j = 0; j < k; ++j) acc += Bi[j] * e[j];
            x[i] = acc;
        }
        // The measurement callback runs only when there are observables, writing m values into row
        // t of obs.
        if (m > 0) meas(x, params, obs + t * m);
        // The next period reads the row just written, not a separate copy.
        prev = x;
    }
}

}  // namespace

// ---- copy and simulation steps

VEXAL_API void vexal_add_payload_step(const f64 *input, i64 n, int input_batched, i64 rep_idx,
                                      f64 *output) {
    // A non-positive length copies nothing and leaves output untouched.
    if (n <= 0) return;
    // Batched input holds one block of n per replication, so rep_idx selects the block (n=3,
    // rep_idx=2 starts at offset 6); unbatched input gives every replication the same first block.
    std::memcpy(output, input + (input_batched ? rep_idx * n : 0), sizeof(f64) * n);
}

VEXAL_API void vexal_raw_model_data_step(const f64 *states_input, i64 n_states, int states_batched,
                                         f64 *states_output, const f64 *observables_input,
                                         i64 n_observables, int observables_batched, i64 rep_idx,
                                         f64 *observables_output) {
    // States and observables are each batched or unbatched independently, and each copy is skipped
    // when its length is not positive.
    if (n_states > 0)
        std::memcpy(states_output, states_input + (states_batched ? rep_idx * n_states : 0),
                    sizeof(f64) * n_states);
    if (n_observables > 0)
        std::memcpy(observables_output,
                    observables_input + (observables_batched ? rep_idx * n_observables : 0),
                    sizeof(f64) * n_observables);
}

VEXAL_API i64 vexal_simulate_order1_arena_size(i64 n, i64 k, i64 T, i64 n_par) {
    order1_row r;
    // walked_count runs the layout over a counting cursor, so r only receives throwaway pointers
    // and the result is the arena length in f64s.
    return walked_count([&](auto &c, auto &) { order1_layout(c, n, k, T, n_par, r); });
}

VEXAL_API void vexal_simulate_order1_step(f64 *arena, vexal_measurement_fn measurement, i64 T,
                                          i64 n, i64 k, i64 n_par, i64 m, f64 *simout) {
    // With no periods, nothing is written to simout.
    if (T < 1) return;
    arena_cursor<f64> c(arena);
    order1_row r;
    order1_layout(c, n, k, T, n_par, r);
    // simout holds T rows of n states followed by T rows of m observables.
    f64 *obs = simout + T * n;
    // Only n of 1 to 6 and 8 get an unrolled instantiation; any other n, 7 included, takes the
    // general loop.
    switch (n) {
#define VEXAL_ORDER1_CASE(N)                                                                     \
    case N:                                                                                      \
        order1_loop<N>(r.A, r.B, r.x0, r.shock, r.params, T, n, k, m, measurement, simout, obs); \
        break;
        VEXAL_ORDER1_CASE(1)
        VEXAL_ORDER1_CASE(2)
        VEXAL_ORDER1_CASE(3)
        VEXAL_ORDER1_CASE(4)
        VEXAL_ORDER1_CASE(5)
        VEXAL_ORDER1_CASE(6)
        VEXAL_ORDER1_CASE(8)
#undef VEXAL_ORDER1_CASE
        default:
            order1_loop<0>(r.A, r.B, r.x0, r.shock, r.params, T, n, k, m, measurement, simout, obs);
    }
}

VEXAL_API i64 vexal_simulate_order2_arena_size(i64 n_state, i64 n_var, i64 n_exog, i64 T,
                                               i64 n_par) {
    // Controls are the variables left over after the states.
    const i64 ny = vexal::wrap_sub(n_var, n_state);
    order2_row r;
    return walked_count(
        [&](auto &c, auto &) { order2_layout(c, n_state, ny, n_exog, T, n_par, r); });
}

// The pruned recursion of core/pruned.hpp on the row's blocks; each period's
// row of simout [states | controls] is shifted to levels before the callback
// sees it.
VEXAL_API void vexal_simulate_order2_step(f64 *arena, vexal_measurement_fn measurement, i64 T,
                                          i64 nx, i64 ny, i64 n_exog, i64 n_par, i64 m,
                                          f64 *simout) {
    arena_cursor<f64> c(arena);
    order2_row r;
    order2_layout(c, nx, ny, n_exog, T, n_par, r);
    const i64 nv = nx + ny;
    // Observables follow the T rows of nv state-and-control values.
    f64 *obs = simout + T * nv;
    vexal::core::simulate_pruned<vexal::core::risk_term::last>(
        r.model, r.x0, r.shock, T, r.scratch, simout, nv, simout + nx, nv, [&](i64 t) {
            f64 *row = simout + t * nv;
            // The recursion works in deviations, so the steady state is added to the whole row
            // before measurement.
            for (i64 j = 0; j < nv; ++j) row[j] += r.steady_state[j];
            if (m > 0) measurement(row, r.params, obs + t * m);
        });
}

VEXAL_MC_STEP(vexal_mc_payload_runner) {
    const auto &c = as<vexal_mc_payload_step_ctx>(ctx_ptr);
    // The payload block for this replication is written straight into float_out.
    vexal_add_payload_step(c.input, c.n, c.input_batched, rep_idx, float_out);
    vexal_mc_finish_status(int_out);
    return 0;
}

VEXAL_MC_STEP(vexal_mc_raw_model_data_runner) {
    const auto &c = as<vexal_mc_raw_model_data_step_ctx>(ctx_ptr);
    // float_out receives the states first and the observables right after them.
    vexal_raw_model_data_step(c.states_input, c.n_states, c.states_batched, float_out,
                              c.observables_input, c.n_observables, c.observables_batched, rep_idx,
                              float_out + c.n_states);
    vexal_mc_finish_status(int_out);
    return 0;
}

VEXAL_MC_STEP(vexal_mc_simulate_order1_runner) {
    const auto &c = as<vexal_mc_simulate_order1_step_ctx>(ctx_ptr);
    // When a shock source is set, this replication's shocks are drawn into the arena's shock
    // block, using the scratch area at shock_scratch_offset; otherwise the shock block already in
    // the arena is used.
    if (c.shocks)
        vexal_mc_shock_draw(c.shocks, rep_idx, float_in_work + c.shock_scratch_offset,
                            float_in_work + vexal_simulate_order1_shock_offset(c.n, c.k));
    // float_in_work is the arena that vexal_simulate_order1_step lays out, so the shock offset
    // above must match order1_layout.
    vexal_simulate_order1_step(float_in_work, c.measurement, c.T, c.n, c.k, c.n_par, c.m,
                               float_out);
    vexal_mc_finish_status(int_out);
    return 0;
}

VEXAL_MC_STEP(vexal_mc_simulate_order2_runner) {
    const auto &c = as<vexal_mc_simulate_order2_step_ctx>(ctx_ptr);
    if (c.shocks)
        vexal_mc_shock_draw(
            c.shocks, rep_idx, float_in_work + c.shock_scratch_offset,
            float_in_work + vexal_simulate_order2_shock_offset(c.n_state, c.n_ctrl, c.n_exog));
    // n_ctrl is passed as the control count ny, so the layout here agrees with the offset from
    // vexal_simulate_order2_shock_offset.
    vexal_simulate_order2_step(float_in_work, c.measurement, c.T, c.n_state, c.n_ctrl, c.n_exog,
                               c.n_par, c.m, float_out);
    vexal_mc_finish_status(int_out);
    return 0;
}
