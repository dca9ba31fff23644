// Run-time choice of instruction set for hot kernels. The default build targets
// baseline x86-64; hot kernels carry AVX2+FMA and AVX-512 versions as well,
// chosen once per process from what the processor supports.
//
// Two ways to get them:
// - a kernel marked VEXAL_CLONES is compiled three times and the loader picks
//   the clone (simple loops that the compiler vectorises);
// - a body written once as an always-inline function (plain loops or GCC
//   vector types) is stamped into one function per level with
//   VEXAL_MULTIVERSION and called through vexal::cpu_level(). The versions
//   share their source, so the baseline is the same code compiled for SSE2.
// Inline helpers called from either are compiled into each version.
//
// The environment variable VEXAL_CPU_LEVEL ("baseline" or "avx2"), read once,
// caps the level cpu_level() reports, so that the tests can run every
// VEXAL_MULTIVERSION version on one machine (target clones are picked by the
// loader and ignore it).
#ifndef VEXAL_SIMD_HPP
#define VEXAL_SIMD_HPP

#include <cstdlib>
#include <cstring>

#define VEXAL_CLONES __attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default")))
#define VEXAL_TARGET_AVX2 __attribute__((target("arch=x86-64-v3")))
#define VEXAL_TARGET_AVX512 __attribute__((target("arch=x86-64-v4")))
#define VEXAL_INLINE inline __attribute__((always_inline))

// static ret name_avx512(params), name_avx2(params), name_base(params), each
// calling the always-inline `body` with `args`.
#define VEXAL_MULTIVERSION(ret, name, body, params, args)                     \
    VEXAL_TARGET_AVX512 static ret name##_avx512 params { return body args; } \
    VEXAL_TARGET_AVX2 static ret name##_avx2 params { return body args; }     \
    static ret name##_base params { return body args; }

namespace vexal {

enum class CpuLevel { baseline = 0, avx2 = 1, avx512 = 2 };

// The best level this processor supports: AVX2 counts with FMA, AVX-512 with
// the VL, DQ and BW extensions of x86-64-v4.
inline CpuLevel cpu_level() {
    static const CpuLevel level = [] {
        __builtin_cpu_init();
        CpuLevel best = CpuLevel::baseline;
        if (__builtin_cpu_supports("x86-64-v4"))
            best = CpuLevel::avx512;
        else if (__builtin_cpu_supports("x86-64-v3"))
            best = CpuLevel::avx2;
        const char *cap = std::getenv("VEXAL_CPU_LEVEL");
        if (cap != nullptr) {
            if (std::strcmp(cap, "baseline") == 0) return CpuLevel::baseline;
            if (std::strcmp(cap, "avx2") == 0 && best == CpuLevel::avx512) return CpuLevel::avx2;
        }
        return best;
    }();
    return level;
}

}  // namespace vexal

#endif
