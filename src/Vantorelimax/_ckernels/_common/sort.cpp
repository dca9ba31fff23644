// Ascending sort of f64 values and the median built on it.
#include "_common/vexal_linalg.h"

#include <cmath>
#include <cstdlib>
#include <limits>

namespace {

// Total order: numbers ascending, every NaN after every number (NaNs equal to
// each other), so qsort gets a consistent comparator whatever the data hold.
int vexal_cmp_f64(const void *pa, const void *pb) {
    const f64 a = *static_cast<const f64 *>(pa);
    const f64 b = *static_cast<const f64 *>(pb);
    const bool na = std::isnan(a), nb = std::isnan(b);
    if (na || nb) return (int)na - (int)nb;
    return (a > b) - (a < b);
}

}  // namespace

void vexal_sort_f64(f64 *arr, i64 n) {
    if (n > 1) std::qsort(arr, (size_t)n, sizeof(f64), vexal_cmp_f64);
}

f64 vexal_median_f64(f64 *arr, i64 n) {
    if (n <= 0) return std::numeric_limits<f64>::quiet_NaN();
    vexal_sort_f64(arr, n);
    const i64 h = n / 2;
    return (n & 1) ? arr[h] : (arr[h] + arr[h - 1]) * 0.5;
}
