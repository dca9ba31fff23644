// Philox4x64-10 (Random123 constants and round structure) and its fills.
#include "rng/philox.h"

#include "rng/rng.h"

namespace {

// Multipliers of words 0 and 2 in every round.
constexpr u64 kM0 = 0xD2E7470EE14C6C93ULL, kM1 = 0xCA5A826395121157ULL;
// Added to the two key words after each of the ten rounds.
constexpr u64 kW0 = 0x9E3779B97F4A7C15ULL, kW1 = 0xBB67AE8584CAA73BULL;

inline void block(const u64 ctr[4], const u64 key[2], u64 out[4]) {
    u64 x0 = ctr[0], x1 = ctr[1], x2 = ctr[2], x3 = ctr[3];
    u64 k0 = key[0], k1 = key[1];
    // Each round forms 128-bit products of words 0 and 2; their high halves, XORed with words 1
    // and 3 and the key, become words 0 and 2, and their low halves become words 1 and 3.
    for (int round = 0; round < 10; ++round) {
        const unsigned __int128 p0 = static_cast<unsigned __int128>(kM0) * x0;
        const unsigned __int128 p1 = static_cast<unsigned __int128>(kM1) * x2;
        const u64 hi0 = static_cast<u64>(p0 >> 64), lo0 = static_cast<u64>(p0);
        const u64 hi1 = static_cast<u64>(p1 >> 64), lo1 = static_cast<u64>(p1);
        x0 = hi1 ^ x1 ^ k0;
        x1 = lo1;
        x2 = hi0 ^ x3 ^ k1;
        x3 = lo0;
        k0 += kW0;
        k1 += kW1;
    }
    out[0] = x0;
    out[1] = x1;
    out[2] = x2;
    out[3] = x3;
}

}  // namespace

VEXAL_API void vexal_philox_seed(vexal_philox_state *st, u64 key0, u64 key1, u64 stream0,
                                 u64 stream1) {
    st->key[0] = key0;
    st->key[1] = key1;
    st->ctr[0] = 0;
    st->ctr[1] = 0;
    st->ctr[2] = stream0;
    st->ctr[3] = stream1;
    for (u64 &b : st->buffer) b = 0;
    // Position 4 marks the buffer empty, so the first draw computes a block instead of returning
    // the zeroed words.
    st->buffer_pos = 4;
}

VEXAL_API u64 vexal_philox_next_u64(vexal_philox_state *st) {
    // An out-of-range position (only a hand-made state has one) reads as empty.
    if (static_cast<u64>(st->buffer_pos) < 4) return st->buffer[st->buffer_pos++];
    // Words 0-1 act as one 128-bit counter with carry; advancing first makes the first block use
    // count 1.
    if (++st->ctr[0] == 0) ++st->ctr[1];
    block(st->ctr, st->key, st->buffer);
    // Words 1-3 serve the next three calls.
    st->buffer_pos = 1;
    return st->buffer[0];
}

VEXAL_API void vexal_philox_standard_normal_fill(vexal_philox_state *st, i64 n, f64 *out) {
    if (n <= 0) return;
    bitgen_t bg;
    // The fill draws through next_u64, so st advances and later calls continue the same stream.
    vexal_philox_bind(&bg, st);
    random_standard_normal_fill(&bg, static_cast<intptr_t>(n), out);
}

VEXAL_API void vexal_philox_standard_uniform_fill(vexal_philox_state *st, i64 n, f64 *out) {
    if (n <= 0) return;
    bitgen_t bg;
    vexal_philox_bind(&bg, st);
    random_standard_uniform_fill(&bg, static_cast<intptr_t>(n), out);
}
