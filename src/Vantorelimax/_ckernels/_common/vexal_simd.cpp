// The instruction-set level of this library's kernels: the processor's best,
// capped by VEXAL_CPU_LEVEL, read once.
#include "_common/vexal_simd.hpp"

#include <cstddef>

namespace vexal {

namespace {

// White space here is the blank and the control characters from tab to carriage return, which is
// the set isspace accepts in the C locale.
bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether text[0, n) is name, ASCII case ignored.
bool names(const char *text, std::size_t n, const char *name) {
    // Comparing lengths first means a prefix such as "avx" never matches "avx2". Only the text is
    // lowered, so each name passed in must already be lowercase.
    if (std::strlen(name) != n) return false;
    for (std::size_t i = 0; i < n; ++i)
        if (lower(text[i]) != name[i]) return false;
    return true;
}

CpuLevel best_level() {
    __builtin_cpu_init();
    // The higher level is tested first, so a processor with x86-64-v4 reports avx512 and not avx2.
    if (__builtin_cpu_supports("x86-64-v4")) return CpuLevel::avx512;
    if (__builtin_cpu_supports("x86-64-v3")) return CpuLevel::avx2;
    return CpuLevel::baseline;
}

CpuSetting read_setting() {
    CpuSetting s{};
    s.level = best_level();
    s.valid = true;
    const char *text = std::getenv("VEXAL_CPU_LEVEL");
    if (text == nullptr) return s;
    const char *end = text + std::strlen(text);
    const char *begin = text;
    while (begin < end && is_space(*begin)) ++begin;
    while (end > begin && is_space(end[-1])) --end;
    const std::size_t n = static_cast<std::size_t>(end - begin);
    // "avx512" keeps the processor's best level. "avx2" only lowers it from avx512, so on a
    // baseline processor it still gives baseline.
    if (names(begin, n, "avx512")) return s;
    if (names(begin, n, "avx2")) {
        if (s.level == CpuLevel::avx512) s.level = CpuLevel::avx2;
        return s;
    }
    // The level is lowered before the last test, so an invalid value also runs baseline kernels.
    s.level = CpuLevel::baseline;
    if (names(begin, n, "baseline")) return s;
    s.valid = false;
    // The untrimmed text is copied and cut to fit with its terminator. For example, a
    // 250-character value keeps 199 bytes and sets truncated.
    const std::size_t given = std::strlen(text);
    const std::size_t kept = given < sizeof s.value ? given : sizeof s.value - 1;
    std::memcpy(s.value, text, kept);
    s.value[kept] = '\0';
    s.truncated = kept < given;
    return s;
}

}  // namespace

const CpuSetting &cpu_setting() {
    // A function-local static is initialised once, even under concurrent first calls, so the
    // environment is read only on the first call.
    static const CpuSetting setting = read_setting();
    return setting;
}

}  // namespace vexal
