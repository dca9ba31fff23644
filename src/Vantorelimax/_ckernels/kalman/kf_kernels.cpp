// The dense kernels of the generic filter loops, stamped from kf_dense.hpp into
// one set per instruction set, and the choice of set (and of the size-
// specialised loops' table) by instruction-set level.
#include "kalman/kf_kernels.hpp"

#include "_common/vexal_simd.hpp"
#include "kalman/kalman_internal.hpp"
#include "kalman/kf_dense.hpp"

namespace vexal::kf {

int loop_level() { return (int)vexal::cpu_level(); }

namespace kern {
namespace {

namespace d = vexal::kf::dense;

// One set of kernels for the vector type V, compiled for TARGET.
#define KERNEL_SET(NAME, TARGET, V)                                                          \
    TARGET void NAME##_gemm(const Product &p, i64 rows, i64 cols, bool upper) {              \
        d::gemm<V, false>(p, rows, cols, upper);                                             \
    }                                                                                        \
    TARGET void NAME##_gemm_init(const Product &p, i64 rows, i64 cols, bool upper) {         \
        d::gemm<V, true>(p, rows, cols, upper);                                              \
    }                                                                                        \
    TARGET void NAME##_mirror(f64 *P, i64 n) { d::mirror_upper<V>(P, n); }                   \
    TARGET void NAME##_transpose(const f64 *A, f64 *out, i64 rows, i64 cols) {               \
        d::transpose<V>(A, out, rows, cols);                                                 \
    }                                                                                        \
    TARGET void NAME##_matvec(const f64 *A, const f64 *x, const f64 *b, f64 *out, i64 rows,  \
                              i64 cols) {                                                    \
        d::matvec<V>(A, x, b, out, rows, cols);                                              \
    }                                                                                        \
    TARGET void NAME##_matvec_t(const f64 *At, const f64 *x, f64 *out, i64 rows, i64 cols) { \
        d::matvec_t<V>(At, x, out, rows, cols);                                              \
    }                                                                                        \
    TARGET void NAME##_add_kt_v(const f64 *x, const f64 *Kt, const f64 *v, f64 *out, i64 n,  \
                                i64 m) {                                                     \
        d::add_kt_v<V>(x, Kt, v, out, n, m);                                                 \
    }                                                                                        \
    TARGET void NAME##_gain(const Gain &g) { d::gain<V>(g); }                                \
    TARGET bool NAME##_max_change(const f64 *P, const f64 *Q, i64 rows, i64 cols, i64 ld,    \
                                  bool upper, const f64 *w, f64 *max_r) {                    \
        return d::max_weighted_change<V>(P, Q, rows, cols, ld, upper, w, max_r);             \
    }                                                                                        \
    const Ops NAME = {NAME##_gemm,      NAME##_gemm_init, NAME##_mirror,                     \
                      NAME##_transpose, NAME##_matvec,    NAME##_matvec_t,                   \
                      NAME##_add_kt_v,  NAME##_gain,      NAME##_max_change};

KERNEL_SET(avx512, VEXAL_TARGET_AVX512, d::v8d)
KERNEL_SET(avx2, VEXAL_TARGET_AVX2, d::v4d)
KERNEL_SET(base, , d::v2d)

#undef KERNEL_SET

}  // namespace

const Ops &kernels() {
    switch (loop_level()) {
        case 2: return avx512;
        case 1: return avx2;
        default: return base;
    }
}

}  // namespace kern
}  // namespace vexal::kf
