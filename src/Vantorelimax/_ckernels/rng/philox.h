/* Philox4x64-10 counter-based generator, its fills through NumPy's
   distribution library and the bitgen_t binding. */
#ifndef VEXAL_PHILOX_H
#define VEXAL_PHILOX_H

#include "_common/vexal_common.h"
#include "numpy/random/bitgen.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ctr holds the last block computed (words 0-1 count blocks, words 2-3 the
   stream); buffer its four output words; buffer_pos the next unread word. */
typedef struct vexal_philox_state {
    u64 key[2];
    u64 ctr[4];
    u64 buffer[4];
    i64 buffer_pos;
} vexal_philox_state;

VEXAL_API void vexal_philox_seed(vexal_philox_state *st, u64 key0, u64 key1, u64 stream0,
                                 u64 stream1);
VEXAL_API u64 vexal_philox_next_u64(vexal_philox_state *st);
VEXAL_API void vexal_philox_standard_normal_fill(vexal_philox_state *st, i64 n, f64 *out);
VEXAL_API void vexal_philox_standard_uniform_fill(vexal_philox_state *st, i64 n, f64 *out);

/* The bitgen_t adapter functions, local to every file that binds a state. */
static inline uint64_t vexal_philox_bg_next_u64(void *st) {
    return vexal_philox_next_u64((vexal_philox_state *)st);
}
static inline uint32_t vexal_philox_bg_next_u32(void *st) {
    return (uint32_t)(vexal_philox_next_u64((vexal_philox_state *)st) >> 32);
}
static inline double vexal_philox_bg_next_double(void *st) {
    return (double)(vexal_philox_next_u64((vexal_philox_state *)st) >> 11) *
           (1.0 / 9007199254740992.0);
}
static inline uint64_t vexal_philox_bg_next_raw(void *st) {
    return vexal_philox_next_u64((vexal_philox_state *)st);
}

/* Presents st to NumPy's distribution functions. */
static inline void vexal_philox_bind(bitgen_t *bg, vexal_philox_state *st) {
    bg->state = st;
    bg->next_uint64 = vexal_philox_bg_next_u64;
    bg->next_uint32 = vexal_philox_bg_next_u32;
    bg->next_double = vexal_philox_bg_next_double;
    bg->next_raw = vexal_philox_bg_next_raw;
}

#ifdef __cplusplus
}
#endif

#endif
