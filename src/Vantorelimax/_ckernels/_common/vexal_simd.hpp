// Run-time choice of instruction set for hot kernels. The default build targets
// baseline x86-64; hot kernels carry AVX2+FMA and AVX-512 versions as well,
// chosen once per library from what the processor supports.
//
// A kernel body is written once as an always-inline template on W, the
// doubles in one vector of the level (vec<W>: 8 for AVX-512, 4 for AVX2+FMA,
// 2 for baseline SSE2), and stamped into one function per level:
//
//   template <int W> VEXAL_INLINE f64 sum_body(const f64 *x, i64 n) { ... }
//   VEXAL_DISPATCH(f64, sum, sum_body, (const f64 *x, i64 n), (x, n))
//
// defines sum(x, n), which calls the version of cpu_level() through a pointer
// chosen on its first call (and is never inlined). VEXAL_VERSIONS stamps the
// versions alone (as name_avx512, name_avx2, name_base, and name_at<W> for the
// one of a level), for kernels picked as a set (vexal::by_level) or called
// from a body of the same level; VEXAL_TEMPLATE_VERSIONS does the same for a
// body with further template parameters (the sizes of the small filter loops).
// VEXAL_VERSION and VEXAL_TEMPLATE_VERSION stamp the version of one level, for
// a set so large that each level gets a translation unit of its own.
//
// The versions are compiled in an ordinary translation unit under target
// attributes, and everything they call that is not itself stamped is either
// always inlined into them or compiled for the baseline. So no function of a
// higher level gets a name the linker could merge with a baseline caller's (a
// non-static inline function or a template instance): use the macros inside
// an unnamed namespace (tests/test_dispatch.py checks the objects).
//
// The environment variable VEXAL_CPU_LEVEL caps the level cpu_level() reports,
// so that the tests can run every version on one machine; each library reads
// it once (vexal_simd.cpp).
#ifndef VEXAL_SIMD_HPP
#define VEXAL_SIMD_HPP

#include <cstdlib>
#include <cstring>

#include "_common/vexal_common.h"

// The AVX-512 level vectorises plain loops 256 bits wide, as the compiler's
// tuning for such processors does (measured on the small filter loops: 512-bit
// plain loops make them 15 to 25% slower, 256-bit ones as fast as their AVX2
// versions); vec<8> code stays 512 bits wide.
#define VEXAL_TARGET_AVX2 __attribute__((target("arch=x86-64-v3")))
#define VEXAL_TARGET_AVX512 __attribute__((target("arch=x86-64-v4,prefer-vector-width=256")))
#define VEXAL_INLINE inline __attribute__((always_inline))

#define VEXAL_UNPAREN(...) __VA_ARGS__

// The level of W in names, and its target attribute.
#define VEXAL_LEVEL_NAME_8 avx512
#define VEXAL_LEVEL_NAME_4 avx2
#define VEXAL_LEVEL_NAME_2 base
#define VEXAL_TARGET_OF_8 VEXAL_TARGET_AVX512
#define VEXAL_TARGET_OF_4 VEXAL_TARGET_AVX2
#define VEXAL_TARGET_OF_2
#define VEXAL_PASTE_LEVEL_(name, level) name##_##level
#define VEXAL_PASTE_LEVEL(name, level) VEXAL_PASTE_LEVEL_(name, level)
// name_avx512, name_avx2 or name_base for W = 8, 4 or 2 (a literal).
#define VEXAL_VERSION_NAME(name, W) VEXAL_PASTE_LEVEL(name, VEXAL_LEVEL_NAME_##W)

// One version alone, static ret name_<level of W> params { return body<W>
// args; }: the versions of a large set can then go in a translation unit per
// level, which compile in parallel (W is a literal, 8, 4 or 2).
#define VEXAL_VERSION(W, ret, name, body, params, args) \
    VEXAL_TARGET_OF_##W static ret VEXAL_VERSION_NAME(name, W) params { return body<W> args; }
#define VEXAL_TEMPLATE_VERSION(W, tparams, targs, ret, name, body, params, args) \
    template <VEXAL_UNPAREN tparams>                                             \
    VEXAL_TARGET_OF_##W static ret VEXAL_VERSION_NAME(name, W) params {          \
        return body<W, VEXAL_UNPAREN targs> args;                                \
    }

// template <tparams> static ret name_avx512 params ... (and _avx2, _base), each
// returning body<W, targs> args; name_at<W, targs> is the version of W.
#define VEXAL_TEMPLATE_VERSIONS(tparams, targs, ret, name, body, params, args)           \
    VEXAL_TEMPLATE_VERSION(8, tparams, targs, ret, name, body, params, args)             \
    VEXAL_TEMPLATE_VERSION(4, tparams, targs, ret, name, body, params, args)             \
    VEXAL_TEMPLATE_VERSION(2, tparams, targs, ret, name, body, params, args)             \
    template <int W, VEXAL_UNPAREN tparams>                                              \
    constexpr auto name##_at = ::vexal::at_width<W>(&name##_avx512<VEXAL_UNPAREN targs>, \
                                                    &name##_avx2<VEXAL_UNPAREN targs>,   \
                                                    &name##_base<VEXAL_UNPAREN targs>);

// static ret name_avx512 params { return body<8> args; }, name_avx2 (4),
// name_base (2), and name_at<W>, the version of W.
#define VEXAL_VERSIONS(ret, name, body, params, args) \
    VEXAL_VERSION(8, ret, name, body, params, args)   \
    VEXAL_VERSION(4, ret, name, body, params, args)   \
    VEXAL_VERSION(2, ret, name, body, params, args)   \
    template <int W>                                  \
    constexpr auto name##_at = ::vexal::at_width<W>(&name##_avx512, &name##_avx2, &name##_base);

// The versions and static ret name params, which calls the one of cpu_level()
// through a pointer chosen on its first call; out of line, so that a caller's
// own code stays lean around the call.
#define VEXAL_DISPATCH(ret, name, body, params, args)                      \
    VEXAL_VERSIONS(ret, name, body, params, args)                          \
    __attribute__((noinline)) static ret name params {                     \
        static ret(*const pick) params =                                   \
            ::vexal::by_level(&name##_avx512, &name##_avx2, &name##_base); \
        return pick args;                                                  \
    }

namespace vexal {

enum class CpuLevel { baseline = 0, avx2 = 1, avx512 = 2 };

// The level of this library's kernels and what VEXAL_CPU_LEVEL said, fixed at
// the first call of cpu_setting() (the import of a module makes it). The value
// is "baseline", "avx2" or "avx512" in any case, with or without surrounding
// white space, and caps the best level of the processor (AVX2 counts with
// FMA, AVX-512 with the VL, DQ and BW extensions of x86-64-v4); "avx512" and
// no variable leave it uncapped. Any other value, an empty one included, is
// invalid (a cap that names nothing is a mistake, not a request for none):
// the import reports it, and a library used without its module runs baseline
// code, which is right under any cap.
struct CpuSetting {
    CpuLevel level;
    bool valid;
    bool truncated;   // value holds only the start of a longer one
    char value[200];  // an invalid value as given
};
const CpuSetting &cpu_setting();

inline CpuLevel cpu_level() { return cpu_setting().level; }

// The one of three things (versions, or sets of them) for cpu_level().
template <class T> const T &by_level(const T &avx512, const T &avx2, const T &base) {
    switch (cpu_level()) {
        case CpuLevel::avx512: return avx512;
        case CpuLevel::avx2: return avx2;
        default: return base;
    }
}
template <class F> F *by_level(F *avx512, F *avx2, F *base) {
    switch (cpu_level()) {
        case CpuLevel::avx512: return avx512;
        case CpuLevel::avx2: return avx2;
        default: return base;
    }
}

// The one of three things for the vector width W, at compile time.
template <int W, class T> constexpr T at_width(T avx512, T avx2, T base) {
    static_assert(W == 8 || W == 4 || W == 2, "W is 8, 4 or 2");
    return W == 8 ? avx512 : W == 4 ? avx2 : base;
}

// GCC vector types of two, four and eight doubles. The helpers below pass
// them by reference only: a vector passed or returned by value from a function
// of a level without AVX would take another calling convention than the same
// call in a level with it (GCC warns about those, and there are none).
typedef f64 v2d __attribute__((vector_size(16)));
typedef f64 v4d __attribute__((vector_size(32)));
typedef f64 v8d __attribute__((vector_size(64)));

template <int W> struct vec_of;
template <> struct vec_of<2> {
    using type = v2d;
};
template <> struct vec_of<4> {
    using type = v4d;
};
template <> struct vec_of<8> {
    using type = v8d;
};
// The vector of the level of width W.
template <int W> using vec = typename vec_of<W>::type;

// V with the alignment of a double, free to alias anything: the type of an
// unaligned load or store.
template <class V> struct unaligned {
    typedef V type __attribute__((may_alias));
};
template <> struct unaligned<v2d> {
    typedef f64 type __attribute__((vector_size(16), aligned(8), may_alias));
};
template <> struct unaligned<v4d> {
    typedef f64 type __attribute__((vector_size(32), aligned(8), may_alias));
};
template <> struct unaligned<v8d> {
    typedef f64 type __attribute__((vector_size(64), aligned(8), may_alias));
};

// The V at p, unaligned (a double or a vector of them).
template <class V> VEXAL_INLINE const typename unaligned<V>::type &loadu(const void *p) {
    return *static_cast<const typename unaligned<V>::type *>(p);
}
template <class V> VEXAL_INLINE void storeu(void *p, const V &v) {
    *static_cast<typename unaligned<V>::type *>(p) = v;
}

// v = the lanes x[i], ..., x[i + W - 1] below end, zeros from end on.
template <class V> VEXAL_INLINE void load_within(V &v, const f64 *x, i64 i, i64 end) {
    constexpr int W = sizeof(V) / sizeof(f64);
    if (i + W <= end) {
        v = loadu<V>(x + i);
        return;
    }
    v = V{};
    for (int l = 0; l < W; ++l)
        if (i + l < end) v[l] = x[i + l];
}

// The sum of the lanes, in lane order.
template <class V> VEXAL_INLINE f64 hsum(const V &v) {
    constexpr int W = sizeof(V) / sizeof(f64);
    f64 s = 0.0;
#pragma GCC unroll 8
    for (int i = 0; i < W; ++i) s += v[i];
    return s;
}

// out = {sum a, sum b, sum c, sum d} of four-wide vectors.
VEXAL_INLINE void hsum4(const v4d &a, const v4d &b, const v4d &c, const v4d &d, v4d &out) {
    const v4d ab =
        __builtin_shufflevector(a, b, 0, 4, 2, 6) + __builtin_shufflevector(a, b, 1, 5, 3, 7);
    const v4d cd =
        __builtin_shufflevector(c, d, 0, 4, 2, 6) + __builtin_shufflevector(c, d, 1, 5, 3, 7);
    out = __builtin_shufflevector(ab, cd, 0, 1, 4, 5) + __builtin_shufflevector(ab, cd, 2, 3, 6, 7);
}

}  // namespace vexal

#endif
