// The shock draw: a fresh Philox stream per entry and replication, so a
// replication's shocks do not depend on the worker or the schedule.
#include "monte_carlo/shocks.h"

#include "rng/philox.h"

// The scratch must hold the largest draw of any entry: T * width normals for a normal entry, T
// uniforms for a uniform one.
VEXAL_API i64 vexal_mc_shock_scratch_size(const vexal_mc_shock_plan *plan) {
    return plan->T * plan->max_width;
}

VEXAL_API void vexal_mc_shock_draw(const vexal_mc_shock_plan *plan, i64 rep_idx, f64 *scratch,
                                   f64 *out) {
    const i64 T = plan->T, ne = plan->n_exog;
    const f64 scale = plan->shock_scale;
    // Columns that no entry writes stay 0.
    if (T * ne > 0)
        for (i64 j = 0; j < T * ne; ++j) out[j] = 0.0;
    for (i64 e = 0; e < plan->n_entries; ++e) {
        const vexal_mc_shock_entry &en = plan->entries[e];
        vexal_philox_state st;
        // The stream is keyed by the entry and counted by the replication, so each (entry,
        // replication) pair starts its own sequence.
        vexal_philox_seed(&st, en.key, en.entry_idx, static_cast<u64>(rep_idx), 0);
        if (en.family == 1) {
            vexal_philox_standard_uniform_fill(&st, T, scratch);
            if (T <= 0) continue;
            const i64 c = en.columns[0];
            // With low = -1 and span = 2, a uniform u of 0.25 gives -0.5 before scaling.
            for (i64 t = 0; t < T; ++t) out[t * ne + c] = scale * (en.low + en.span * scratch[t]);
            continue;
        }
        const i64 w = en.width;
        vexal_philox_standard_normal_fill(&st, T * w, scratch);
        if (T <= 0 || w <= 0) continue;
        const f64 *F = en.factor;
        for (i64 t = 0; t < T; ++t) {
            const f64 *z = scratch + t * w;
            f64 *row = out + t * ne;
            for (i64 i = 0; i < w; ++i) {
                // Row i of the row-major w x w factor is applied to period t's normals, giving loc
                // + F z.
                f64 acc = en.loc ? en.loc[i] : 0.0;
                const f64 *Fi = F + i * w;
                for (i64 j = 0; j < w; ++j) acc += Fi[j] * z[j];
                row[en.columns[i]] = scale * acc;
            }
        }
    }
}
