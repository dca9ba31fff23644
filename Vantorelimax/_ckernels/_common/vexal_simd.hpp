// Run-time choice of instruction set for hot kernels. The default build targets
// baseline x86-64; a kernel marked VEXAL_CLONES is compiled three times
// (AVX-512, AVX2+FMA, baseline) and the loader picks the best clone the
// processor runs, once per process. Helpers it calls that are inline in the
// same file are compiled into each clone. Kernels written with intrinsics
// instead test vexal_cpu_level() once per call and call the matching body.
#ifndef VEXAL_SIMD_HPP
#define VEXAL_SIMD_HPP

#define VEXAL_CLONES __attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default")))
#define VEXAL_TARGET_AVX2 __attribute__((target("avx2,fma")))
#define VEXAL_TARGET_AVX512 __attribute__((target("avx512f,avx512vl,avx512dq,avx2,fma")))

namespace vexal {

enum class CpuLevel { baseline = 0, avx2 = 1, avx512 = 2 };

// The best level this processor supports (AVX2 counts only with FMA).
inline CpuLevel cpu_level() {
    static const CpuLevel level = [] {
        __builtin_cpu_init();
        if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") &&
            __builtin_cpu_supports("avx512dq"))
            return CpuLevel::avx512;
        if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return CpuLevel::avx2;
        return CpuLevel::baseline;
    }();
    return level;
}

}  // namespace vexal

#endif
