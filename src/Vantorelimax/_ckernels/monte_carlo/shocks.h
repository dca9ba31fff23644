/* Shock plans and the per-replication shock draw from Philox streams keyed by
   (entry key, entry index) and counted by replication. */
#ifndef VEXAL_MC_SHOCKS_H
#define VEXAL_MC_SHOCKS_H

#include "_common/vexal_common.h"

#ifdef __cplusplus
extern "C" {
#endif

/* One block of shocks with its own stream: family 1 is uniform (one column,
   low + span * u), anything else normal (width columns, loc + factor * z). */
typedef struct vexal_mc_shock_entry {
    int family;
    i64 width;
    const i64 *columns;
    const f64 *factor;
    const f64 *loc;
    f64 low;
    f64 span;
    u64 key;
    u64 entry_idx;
} vexal_mc_shock_entry;

typedef struct vexal_mc_shock_plan {
    const vexal_mc_shock_entry *entries;
    i64 n_entries;
    i64 T;
    i64 n_exog;
    f64 shock_scale;
    i64 max_width;
} vexal_mc_shock_plan;

VEXAL_API i64 vexal_mc_shock_scratch_size(const vexal_mc_shock_plan *plan);
/* Writes the replication's T x n_exog row-major block into out; scratch holds
   vexal_mc_shock_scratch_size doubles and does not overlap out. */
VEXAL_API void vexal_mc_shock_draw(const vexal_mc_shock_plan *plan, i64 rep_idx, f64 *scratch,
                                   f64 *out);

#ifdef __cplusplus
}
#endif

#endif
