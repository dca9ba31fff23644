// The dense kernels of the generic filter loops, stamped from kf_dense.hpp into
// one set per instruction set, and the choice of set.
#include "kalman/kf_kernels.hpp"

#include "_common/vexal_simd.hpp"
#include "kalman/kf_dense.hpp"

namespace vexal::kf::kern {
namespace {

namespace d = vexal::kf::dense;

template <int W> VEXAL_INLINE void gemm_body(const Product &p, i64 rows, i64 cols, bool upper) {
    d::gemm<vec<W>, false>(p, rows, cols, upper);
}
template <int W>
VEXAL_INLINE void gemm_init_body(const Product &p, i64 rows, i64 cols, bool upper) {
    d::gemm<vec<W>, true>(p, rows, cols, upper);
}
template <int W> VEXAL_INLINE void mirror_body(f64 *P, i64 n) { d::mirror_upper<vec<W>>(P, n); }
template <int W> VEXAL_INLINE void transpose_body(const f64 *A, f64 *out, i64 rows, i64 cols) {
    d::transpose<vec<W>>(A, out, rows, cols);
}
template <int W>
VEXAL_INLINE void matvec_body(const f64 *A, const f64 *x, const f64 *b, f64 *out, i64 rows,
                              i64 cols) {
    d::matvec<vec<W>>(A, x, b, out, rows, cols);
}
template <int W>
VEXAL_INLINE void matvec_t_body(const f64 *At, const f64 *x, f64 *out, i64 rows, i64 cols) {
    d::matvec_t<vec<W>>(At, x, out, rows, cols);
}
template <int W>
VEXAL_INLINE void add_kt_v_body(const f64 *x, const f64 *Kt, const f64 *v, f64 *out, i64 n, i64 m) {
    d::add_kt_v<vec<W>>(x, Kt, v, out, n, m);
}
template <int W> VEXAL_INLINE void gain_body(const Gain &g) { d::gain<vec<W>>(g); }
template <int W>
VEXAL_INLINE bool max_change_body(const f64 *P, const f64 *Q, i64 rows, i64 cols, i64 ld,
                                  bool upper, const f64 *w, f64 *max_r) {
    return d::max_weighted_change<vec<W>>(P, Q, rows, cols, ld, upper, w, max_r);
}

VEXAL_VERSIONS(void, gemm, gemm_body, (const Product &p, i64 rows, i64 cols, bool upper),
               (p, rows, cols, upper))
VEXAL_VERSIONS(void, gemm_init, gemm_init_body, (const Product &p, i64 rows, i64 cols, bool upper),
               (p, rows, cols, upper))
VEXAL_VERSIONS(void, mirror, mirror_body, (f64 * P, i64 n), (P, n))
VEXAL_VERSIONS(void, transpose, transpose_body, (const f64 *A, f64 *out, i64 rows, i64 cols),
               (A, out, rows, cols))
VEXAL_VERSIONS(void, matvec, matvec_body,
               (const f64 *A, const f64 *x, const f64 *b, f64 *out, i64 rows, i64 cols),
               (A, x, b, out, rows, cols))
VEXAL_VERSIONS(void, matvec_t, matvec_t_body,
               (const f64 *At, const f64 *x, f64 *out, i64 rows, i64 cols),
               (At, x, out, rows, cols))
VEXAL_VERSIONS(void, add_kt_v, add_kt_v_body,
               (const f64 *x, const f64 *Kt, const f64 *v, f64 *out, i64 n, i64 m),
               (x, Kt, v, out, n, m))
VEXAL_VERSIONS(void, gain, gain_body, (const Gain &g), (g))
VEXAL_VERSIONS(bool, max_change, max_change_body,
               (const f64 *P, const f64 *Q, i64 rows, i64 cols, i64 ld, bool upper, const f64 *w,
                f64 *max_r),
               (P, Q, rows, cols, ld, upper, w, max_r))

// The set of one level.
template <int W>
constexpr Ops set_at = {gemm_at<W>,      gemm_init_at<W>, mirror_at<W>,
                        transpose_at<W>, matvec_at<W>,    matvec_t_at<W>,
                        add_kt_v_at<W>,  gain_at<W>,      max_change_at<W>};

}  // namespace

const Ops &kernels() {
    static const Ops &set = vexal::by_level(set_at<8>, set_at<4>, set_at<2>);
    return set;
}

}  // namespace vexal::kf::kern
