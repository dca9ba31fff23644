// Panel transforms along axis 0 and their sizers. Every kernel checks its
// dimensions before writing anything. Values are not tested, so NaN and
// infinities flow through the arithmetic, except in the rolling kernels, which
// confine them to the windows that hold them (see redo_column) and rebuild a
// column whose carried state a huge value has spoilt (see kDwarf); the
// moments of the standardisation and the rolling kernels are carried about a
// first value, so that a series on a level keeps the accuracy of its spread (see
// welford_about_first). Nothing allocates.
#include "monte_carlo/transforms.h"

#include <cmath>
#include <limits>

#include "_common/vexal_arena.hpp"
#include "monte_carlo/steps.hpp"

using vexal::arena_cursor;
using vexal::mc::as;

namespace {

constexpr i64 kInvalidDims = -6;

// Float work row of a built-in transform: [x n x p | the kernel's scratch],
// each scratch laid out by one of the functions below over the slices behind x.
// The sizers walk the same layouts without a buffer (so an impossible panel
// gets a meaningless, wrapped count, never undefined behaviour).

// Column moments: mean p, m2 p.
struct moments {
    f64 *mean, *m2;
};
inline moments moments_layout(arena_cursor<f64> &c, i64 p) {
    moments s;
    c.take(s.mean, p);
    c.take(s.m2, p);
    return s;
}
// One row of p: the rolling sum, the previous logarithms.
inline f64 *row_layout(arena_cursor<f64> &c, i64 p) { return c.take(p); }
// order rows of p: the difference levels.
inline f64 *levels_layout(arena_cursor<f64> &c, i64 order, i64 p) { return c.take(order, p); }

template <class Scratch> arena_size work_row_size(i64 n, i64 p, Scratch scratch) {
    return vexal::walked_size([&](auto &c, auto &) {
        c.take(n, p);  // x
        scratch(c);
    });
}

// count - ddof as a double, exact in i64 when it fits (ddof may be any i64).
inline f64 reduced_count(i64 count, i64 ddof) {
    i64 d;
    if (__builtin_sub_overflow(count, ddof, &d))
        return static_cast<f64>(count) - static_cast<f64>(ddof);
    return static_cast<f64>(d);
}

constexpr f64 kNaN = std::numeric_limits<f64>::quiet_NaN();

// Series on a level. Carried about 0, a window's mean rounds at the size of
// the level in every slide, and each of those errors enters m2 times the
// window's spread: at a level of 1e8 over a spread of 1 the variance was off
// by 1e-5 of its value. So the rolling moments carry each column's state
// about the first value of its window: mean holds the window's mean less that
// value, m2 is unchanged by the shift. Every value of a window lies within
// sqrt(m2) of its mean, so the shifted values stay within twice the window's
// own spread and round at that scale, whatever the level; a trend moves the
// reference with the window. The shift costs two subtractions per row, each
// of two data values, formed before anything else is added to them: the
// entering value about the leaving one (the old reference, so the leaving
// value is 0 about it), then the step from the leaving value to the new first
// one, taken off the mean.
//
// The column Welford pass over the first m rows of p columns (rows ld elements
// apart) about their first row: mean = the mean of x[i] - x[0], m2 = the sum
// of squared deviations. The standardisation centres its columns the same way.
inline void welford_about_first(const f64 *VEXAL_RESTRICT x, i64 m, i64 ld, i64 p,
                                f64 *VEXAL_RESTRICT mean, f64 *VEXAL_RESTRICT m2) {
    for (i64 j = 0; j < p; ++j) {
        mean[j] = 0.0;
        m2[j] = 0.0;
    }
    for (i64 i = 1; i < m; ++i) {
        const f64 inv_count = 1.0 / static_cast<f64>(i + 1);
        const f64 *row = x + i * ld;
        for (i64 j = 0; j < p; ++j) {
            const f64 v = row[j] - x[j];
            const f64 delta = v - mean[j];
            const f64 new_mean = mean[j] + delta * inv_count;
            m2[j] += delta * (v - new_mean);
            mean[j] = new_mean;
        }
    }
}

// Rolling windows and large values. The carried sum and m2 hold rounding errors
// of the size of the values they have held since they were last built: once a
// value leaves that dwarfs the values that stay, what is carried is mostly that
// error (the sum of [1e20, 3, 4] less 1e20 is 0, not 7), and the same happens
// gradually when the values decay (0.1^t), while a square that overflowed
// leaves inf, then NaN. So each column carries a drift: the sum of the
// magnitudes whose rounding its state holds (the leaving values and the new
// sums, or the changes of m2 and the new m2s) since the state was built. A slide
// holds while the drift stays within drift_limit of the window's own scale (the
// new sum plus the entering value, or the new m2) and the result is finite; a
// column whose slide does not hold is rebuilt from its window, its drift reset.
// The error a window's output carries is thus at most about drift_limit ulps
// of its own scale, whatever has left. With ordinary data a rebuild (window
// rows) comes every drift_limit rows or so, or when a sum or m2 is close to 0
// by chance, so the update stays O(1) per row on average. A window of finite
// values whose m2 overflows is rebuilt at every row and gives inf.
constexpr f64 kDwarf = 64.0;
inline f64 drift_limit(i64 window) { return kDwarf * static_cast<f64>(window); }
constexpr f64 kMaxFinite = std::numeric_limits<f64>::max();

// Non-finite values. A carried sum or mean cannot drop a NaN or an infinity
// again (inf - inf is NaN, and NaN absorbs everything), so once one has
// entered, the plain constant-time pass gets every later window wrong, and it
// ends with a non-finite carried sum or mean. The kernels run that pass over
// all columns, rebuilding only columns whose carried state is finite, then redo
// the columns it left non-finite (rarely a finite column whose carried sum
// overflowed, which the redo reproduces): column by column, with a count of the
// non-finite values in the window, NaN for every window holding one, the
// carried state frozen meanwhile and rebuilt from the window once the last of
// them has left. A redone column costs one more pass and a window per rebuild.
inline i64 nonfinite_count(const f64 *VEXAL_RESTRICT col, i64 m, i64 ld) {
    i64 count = 0;
    for (i64 i = 0; i < m; ++i) count += !std::isfinite(col[i * ld]);
    return count;
}

// One column (elements ld apart) of n_out windows: rebuild(w) recomputes the
// carried state from the window starting at w, slide(leaving, entering,
// next_first, drift) carries it by one row (next_first is the first value of
// the new window) and says whether the result holds, value() is the window's
// output.
template <class Rebuild, class Slide, class Value>
inline void redo_column(const f64 *VEXAL_RESTRICT col, i64 ld, i64 window, i64 n_out,
                        f64 *VEXAL_RESTRICT out, Rebuild rebuild, Slide slide, Value value) {
    i64 bad = nonfinite_count(col, window, ld);
    f64 drift = 0.0;
    if (bad == 0) rebuild(col);
    out[0] = bad ? kNaN : value();
    for (i64 t = 1; t < n_out; ++t) {
        const f64 leaving = col[(t - 1) * ld];
        const f64 entering = col[(t + window - 1) * ld];
        if (bad == 0 && std::isfinite(entering)) {
            // The previous window was clean: leaving is finite.
            if (!slide(leaving, entering, col[t * ld], drift)) {
                rebuild(col + t * ld);
                drift = 0.0;
            }
        } else {
            bad += !std::isfinite(entering) - !std::isfinite(leaving);
            if (bad == 0) {  // the last non-finite value just left
                rebuild(col + t * ld);
                drift = 0.0;
            }
        }
        out[t * ld] = bad ? kNaN : value();
    }
}

// The plain pass writes NaN to the output row for a column whose slide did not
// hold (the row's sum is then NaN). This rebuilds each such column whose
// carried state is finite, from its window (rebuild(j) returns the column's
// output); the others are left to redo_column.
template <class Rebuild>
inline void rebuild_marked(f64 *row, const f64 *carried, i64 p, Rebuild rebuild) {
    f64 row_sum = 0.0;
    for (i64 j = 0; j < p; ++j) row_sum += row[j];
    if (!std::isnan(row_sum)) return;
    for (i64 j = 0; j < p; ++j)
        if (std::isnan(row[j]) && std::isfinite(carried[j])) row[j] = rebuild(j);
}

// The plain pass keeps each column's drift in the next output row, which is
// written only after the drift has been read; the last row has no next one, so
// its drifts go to the row itself, before its values. start_drifts sets the
// drifts of the first window's state.
inline f64 *drift_row(f64 *out, i64 t, i64 n_out, i64 p) {
    return out + (t + 1 < n_out ? t + 1 : t) * p;
}
inline void start_drifts(f64 *out, i64 n_out, i64 p) {
    if (n_out > 1)
        for (i64 j = 0; j < p; ++j) out[p + j] = 0.0;
}

// Sum of the first m elements of a column whose elements are ld apart.
inline f64 column_sum(const f64 *VEXAL_RESTRICT col, i64 m, i64 ld) {
    f64 s = 0.0;
    for (i64 i = 0; i < m; ++i) s += col[i * ld];
    return s;
}

// Whether sum = (entering + old sum) - leaving holds, the column's drift
// updated (see kDwarf); & rather than && keeps the column loops branch-free.
inline bool sum_holds(f64 &drift, f64 leaving, f64 entering, f64 sum, f64 limit) {
    const f64 size = std::fabs(sum);
    drift += std::fabs(leaving) + size;
    return (drift <= limit * (size + std::fabs(entering))) & (size <= kMaxFinite);
}

// Slides a window of W > 1 rows by one row: the leaving value out, the
// entering one in, in one update (m2 changes by (e - l)(e - new mean + l - old
// mean)), with the mean carried about the first value of the window (see
// welford_about_first): about the leaving value, the old first one, then moved
// onto next_first, the first value of the new window. A negative m2 from
// cancellation is clamped at 0. Returns whether the new moments hold, the
// column's drift updated (see kDwarf).
//
// Only 1/W enters as a rounded constant; on a trend its rounding is a bias of
// each new mean, the same fraction of every entering step. A removal then an
// addition would use W/(W - 1) too, whose rounding biases each mean by a
// fraction of its offset from the reference, about W/2 times larger: on a
// steep trend over windows of 64 rows that cost the variance 1e-10 of its
// value.
inline bool slide_moments(f64 &mean, f64 &m2, f64 &drift, f64 leaving, f64 entering, f64 next_first,
                          f64 inv_window, f64 limit) {
    const f64 old_mean = mean;  // about leaving, which is 0 about itself
    const f64 e = entering - leaving;
    const f64 new_mean = old_mean + e * inv_window;
    const f64 change = e * ((e - new_mean) - old_mean);
    const f64 s = m2 + change;
    const f64 new_m2 = s < 0.0 ? 0.0 : s;  // a NaN stays
    mean = new_mean - (next_first - leaving);
    m2 = new_m2;
    drift += std::fabs(change) + new_m2;
    return (drift <= limit * new_m2) & (new_m2 <= kMaxFinite) & (std::fabs(mean) <= kMaxFinite);
}

// Rebuilds one column's moments from its window (elements ld apart), which
// holds finite values only. A difference of two of them that overflows leaves
// a non-finite mean about the first value and a NaN m2; the window's range then
// exceeds the largest double, so its m2, at least half the square of the range,
// overflows too: it is set to inf. The mean stays non-finite, so the plain pass
// leaves the column to redo_column, whose slides then fail and rebuild until
// the overflow has left the window.
inline void rebuild_moments(const f64 *VEXAL_RESTRICT w, i64 window, i64 ld, f64 &mean, f64 &m2) {
    welford_about_first(w, window, ld, 1, &mean, &m2);
    if (!(std::fabs(mean) <= kMaxFinite)) m2 = std::numeric_limits<f64>::infinity();
}

template <bool take_sqrt> inline f64 moment_value(f64 m2, f64 inv_denominator) {
    const f64 moment = m2 > 0.0 ? m2 : 0.0;  // NaN gives 0 too
    const f64 v = moment * inv_denominator;
    if constexpr (take_sqrt)
        return std::sqrt(v);
    else
        return v;
}

// Rolling variance (take_sqrt false) or standard deviation over windows of
// `window` rows, the moments carried from window to window. A window of finite
// values whose m2 overflows gives inf.
template <bool take_sqrt>
inline i64 rolling_moment_ax0(const f64 *VEXAL_RESTRICT x, i64 n, i64 p, i64 window, i64 ddof,
                              f64 *VEXAL_RESTRICT scratch, f64 *VEXAL_RESTRICT out) {
    if (n <= 0 || p <= 0 || window <= 0 || n < window || ddof >= window) return kInvalidDims;
    arena_cursor<f64> c(scratch);
    const moments s = moments_layout(c, p);
    f64 *VEXAL_RESTRICT mean = s.mean;
    f64 *VEXAL_RESTRICT m2 = s.m2;
    welford_about_first(x, window, p, p, mean, m2);

    const f64 inv_denominator = 1.0 / reduced_count(window, ddof);
    const f64 W = static_cast<f64>(window);
    const f64 inv_window = 1.0 / W;
    const i64 n_out = n - window + 1;

    for (i64 j = 0; j < p; ++j) out[j] = moment_value<take_sqrt>(m2[j], inv_denominator);
    if (window == 1) {
        // Nothing is carried: each window is its one value.
        for (i64 t = 1; t < n_out; ++t) {
            const f64 *VEXAL_RESTRICT entering_row = x + t * p;
            f64 *VEXAL_RESTRICT dst = out + t * p;
            for (i64 j = 0; j < p; ++j) {
                const f64 entering = entering_row[j];
                const f64 new_mean = entering * inv_window;
                f64 s = (entering - new_mean) * entering;
                mean[j] = new_mean;
                m2[j] = s < 0.0 ? 0.0 : s;
                dst[j] = moment_value<take_sqrt>(m2[j], inv_denominator);
            }
        }
        for (i64 i = 0; i < n * p; ++i)
            if (!std::isfinite(x[i])) out[i] = kNaN;
        return 0;
    }

    const f64 limit = drift_limit(window);
    start_drifts(out, n_out, p);
    for (i64 t = 1; t < n_out; ++t) {
        const f64 *VEXAL_RESTRICT leaving_row = x + (t - 1) * p;
        const f64 *VEXAL_RESTRICT first_row = x + t * p;
        const f64 *VEXAL_RESTRICT entering_row = x + (t + window - 1) * p;
        f64 *dst = out + t * p, *next = drift_row(out, t, n_out, p);  // may be one row
        for (i64 j = 0; j < p; ++j) {
            f64 drift = dst[j];
            const bool holds = slide_moments(mean[j], m2[j], drift, leaving_row[j], entering_row[j],
                                             first_row[j], inv_window, limit);
            next[j] = drift;
            dst[j] = holds ? moment_value<take_sqrt>(m2[j], inv_denominator) : kNaN;
        }
        rebuild_marked(dst, mean, p, [&](i64 j) {
            rebuild_moments(x + t * p + j, window, p, mean[j], m2[j]);
            next[j] = 0.0;
            return moment_value<take_sqrt>(m2[j], inv_denominator);
        });
    }

    for (i64 j = 0; j < p; ++j) {
        if (std::isfinite(mean[j])) continue;
        f64 &mj = mean[j], &m2j = m2[j];
        redo_column(
            x + j, p, window, n_out, out + j,
            [&](const f64 *w) { rebuild_moments(w, window, p, mj, m2j); },
            [&](f64 leaving, f64 entering, f64 next_first, f64 &drift) {
                return slide_moments(mj, m2j, drift, leaving, entering, next_first, inv_window,
                                     limit);
            },
            [&] { return moment_value<take_sqrt>(m2j, inv_denominator); });
    }
    return 0;
}

}  // namespace

VEXAL_API i64 vexal_standardize_ax0(const f64 *VEXAL_RESTRICT x, i64 ddof, i64 n, i64 p,
                                    f64 *VEXAL_RESTRICT scratch, f64 *VEXAL_RESTRICT out) {
    if (n <= 0 || p <= 0 || ddof >= n) return kInvalidDims;
    arena_cursor<f64> c(scratch);
    const moments s = moments_layout(c, p);
    f64 *VEXAL_RESTRICT mean = s.mean;
    f64 *VEXAL_RESTRICT inv_std = s.m2;  // holds m2 until it is replaced
    // About the first row, so that a series on a level is centred at the
    // accuracy of its spread: mean holds the column's mean less x[0].
    welford_about_first(x, n, p, p, mean, inv_std);
    const f64 denominator = reduced_count(n, ddof);
    for (i64 j = 0; j < p; ++j) {
        const f64 var = inv_std[j] / denominator;
        inv_std[j] = var > 0.0 ? 1.0 / std::sqrt(var) : 0.0;
    }
    for (i64 i = 0; i < n; ++i) {
        const f64 *VEXAL_RESTRICT row = x + i * p;
        f64 *VEXAL_RESTRICT dst = out + i * p;
        // Two loops: written as one expression, reassociation may fold x[0]
        // into the mean first, which rounds at the level again.
        for (i64 j = 0; j < p; ++j) dst[j] = row[j] - x[j];
        for (i64 j = 0; j < p; ++j) dst[j] = (dst[j] - mean[j]) * inv_std[j];
    }
    return 0;
}

VEXAL_API i64 vexal_log(const f64 *VEXAL_RESTRICT x, f64 offset, i64 n, i64 p,
                        f64 *VEXAL_RESTRICT out) {
    if (n < 1 || p < 1) return kInvalidDims;
    const i64 total = n * p;
    for (i64 i = 0; i < total; ++i) out[i] = std::log(x[i] + offset);
    return 0;
}

VEXAL_API i64 vexal_log_diff(const f64 *VEXAL_RESTRICT x, f64 offset, i64 n, i64 p,
                             f64 *VEXAL_RESTRICT scratch, f64 *VEXAL_RESTRICT out) {
    if (n < 1 || p < 1) return kInvalidDims;
    arena_cursor<f64> c(scratch);
    f64 *VEXAL_RESTRICT previous = row_layout(c, p);
    for (i64 j = 0; j < p; ++j) previous[j] = std::log(x[j] + offset);
    for (i64 i = 1; i < n; ++i) {
        const f64 *VEXAL_RESTRICT row = x + i * p;
        f64 *VEXAL_RESTRICT dst = out + (i - 1) * p;
        for (i64 j = 0; j < p; ++j) {
            const f64 current = std::log(row[j] + offset);
            dst[j] = current - previous[j];
            previous[j] = current;
        }
    }
    return 0;
}

VEXAL_API i64 vexal_diff(const f64 *VEXAL_RESTRICT x, i64 order, i64 n, i64 p,
                         f64 *VEXAL_RESTRICT scratch, f64 *VEXAL_RESTRICT out) {
    if (p <= 0 || order <= 0 || n <= 0) return kInvalidDims;
    arena_cursor<f64> c(scratch);
    f64 *VEXAL_RESTRICT levels = levels_layout(c, order, p);
    // Level l of column k (levels[l*p + k]) holds the l-th difference ending
    // at the latest row. Row i refreshes levels 0 .. min(i, order) - 1 and, while
    // i < order, starts level i; from row `order` on its order-th difference is
    // an output row.
    const i64 warm = n < order ? n : order;
    for (i64 i = 0; i < warm; ++i) {
        const f64 *VEXAL_RESTRICT row = x + i * p;
        for (i64 k = 0; k < p; ++k) {
            f64 value = row[k];
            for (i64 l = 0; l < i; ++l) {
                const f64 previous = levels[l * p + k];
                levels[l * p + k] = value;
                value -= previous;
            }
            levels[i * p + k] = value;
        }
    }
    for (i64 i = order; i < n; ++i) {
        const f64 *VEXAL_RESTRICT row = x + i * p;
        f64 *VEXAL_RESTRICT value =
            out + (i - order) * p;  // the output row carries the running value
        for (i64 k = 0; k < p; ++k) value[k] = row[k];
        for (i64 l = 0; l < order; ++l) {
            f64 *VEXAL_RESTRICT level = levels + l * p;
            for (i64 k = 0; k < p; ++k) {
                const f64 previous = level[k];
                level[k] = value[k];
                value[k] -= previous;
            }
        }
    }
    return 0;
}

VEXAL_API i64 vexal_rolling_mean(const f64 *VEXAL_RESTRICT x, i64 n, i64 p, i64 window,
                                 f64 *VEXAL_RESTRICT scratch, f64 *VEXAL_RESTRICT out) {
    if (n <= 0 || p <= 0 || window <= 0 || n < window) return kInvalidDims;
    arena_cursor<f64> c(scratch);
    f64 *VEXAL_RESTRICT sum = row_layout(c, p);
    for (i64 j = 0; j < p; ++j) sum[j] = 0.0;
    for (i64 i = 0; i < window; ++i) {
        const f64 *VEXAL_RESTRICT row = x + i * p;
        for (i64 j = 0; j < p; ++j) sum[j] += row[j];
    }
    const f64 scale = 1.0 / static_cast<f64>(window);
    for (i64 j = 0; j < p; ++j) out[j] = sum[j] * scale;
    const i64 n_out = n - window + 1;
    const f64 limit = drift_limit(window);
    start_drifts(out, n_out, p);
    for (i64 t = 1; t < n_out; ++t) {
        const f64 *VEXAL_RESTRICT leaving = x + (t - 1) * p;
        const f64 *VEXAL_RESTRICT entering = x + (t + window - 1) * p;
        f64 *dst = out + t * p, *next = drift_row(out, t, n_out, p);  // may be one row
        for (i64 j = 0; j < p; ++j) {
            const f64 s = (entering[j] + sum[j]) - leaving[j];
            f64 drift = dst[j];
            const bool holds = sum_holds(drift, leaving[j], entering[j], s, limit);
            sum[j] = s;
            next[j] = drift;
            dst[j] = holds ? scale * s : kNaN;
        }
        rebuild_marked(dst, sum, p, [&](i64 j) {
            sum[j] = column_sum(x + t * p + j, window, p);
            next[j] = 0.0;
            return scale * sum[j];
        });
    }
    for (i64 j = 0; j < p; ++j) {
        if (std::isfinite(sum[j])) continue;
        f64 &s = sum[j];
        redo_column(
            x + j, p, window, n_out, out + j, [&](const f64 *w) { s = column_sum(w, window, p); },
            [&](f64 leaving, f64 entering, f64, f64 &drift) {
                s = (entering + s) - leaving;
                return sum_holds(drift, leaving, entering, s, limit);
            },
            [&] { return scale * s; });
    }
    return 0;
}

VEXAL_API i64 vexal_rolling_var(const f64 *VEXAL_RESTRICT x, i64 n, i64 p, i64 window, i64 ddof,
                                f64 *VEXAL_RESTRICT scratch, f64 *VEXAL_RESTRICT out) {
    return rolling_moment_ax0<false>(x, n, p, window, ddof, scratch, out);
}

VEXAL_API i64 vexal_rolling_std(const f64 *VEXAL_RESTRICT x, i64 n, i64 p, i64 window, i64 ddof,
                                f64 *VEXAL_RESTRICT scratch, f64 *VEXAL_RESTRICT out) {
    return rolling_moment_ax0<true>(x, n, p, window, ddof, scratch, out);
}

VEXAL_API arena_size vexal_standardize_ax0_arena_size(i64 n, i64 p) {
    return work_row_size(n, p, [p](arena_cursor<f64> &c) { moments_layout(c, p); });
}
VEXAL_API arena_size vexal_log_arena_size(i64 n, i64 p) {
    return work_row_size(n, p, [](arena_cursor<f64> &) {});
}
VEXAL_API arena_size vexal_log_diff_arena_size(i64 n, i64 p) {
    return work_row_size(n, p, [p](arena_cursor<f64> &c) { row_layout(c, p); });
}
VEXAL_API arena_size vexal_diff_arena_size(i64 n, i64 p, i64 order) {
    return work_row_size(n, p, [p, order](arena_cursor<f64> &c) { levels_layout(c, order, p); });
}
VEXAL_API arena_size vexal_rolling_mean_arena_size(i64 n, i64 p, i64 window) {
    return work_row_size(n, p, [p](arena_cursor<f64> &c) { row_layout(c, p); });
}
VEXAL_API arena_size vexal_rolling_var_arena_size(i64 n, i64 p, i64 window) {
    return work_row_size(n, p, [p](arena_cursor<f64> &c) { moments_layout(c, p); });
}
VEXAL_API arena_size vexal_rolling_std_arena_size(i64 n, i64 p, i64 window) {
    return vexal_rolling_var_arena_size(n, p, window);
}

// ---- step functions: the kernels on this worker's rows ----

using vexal::mc::vexal_mc_transform_status;

namespace {

// The scratch behind the n x p panel of a work row. Dimensions the kernel will
// reject leave the pointer at the row, so no out-of-range address is formed.
inline f64 *scratch_after(f64 *row, i64 n, i64 p) {
    if (!row || n <= 0 || p <= 0) return row;
    arena_cursor<f64> c(row);
    c.take(n, p);
    return c.take(0);
}

}  // namespace

VEXAL_MC_STEP(vexal_mc_standardize_runner) {
    const auto &c = as<vexal_mc_standardize_step_ctx>(ctx_ptr);
    f64 *scratch = scratch_after(float_in_work, c.n, c.p);
    return vexal_mc_transform_status(
        int_out, vexal_standardize_ax0(float_in_work, c.ddof, c.n, c.p, scratch, float_out));
}

VEXAL_MC_STEP(vexal_mc_log_runner) {
    const auto &c = as<vexal_mc_log_step_ctx>(ctx_ptr);
    return vexal_mc_transform_status(int_out,
                                     vexal_log(float_in_work, c.offset, c.n, c.p, float_out));
}

VEXAL_MC_STEP(vexal_mc_log_diff_runner) {
    const auto &c = as<vexal_mc_log_diff_step_ctx>(ctx_ptr);
    f64 *scratch = scratch_after(float_in_work, c.n, c.p);
    return vexal_mc_transform_status(
        int_out, vexal_log_diff(float_in_work, c.offset, c.n, c.p, scratch, float_out));
}

VEXAL_MC_STEP(vexal_mc_diff_runner) {
    const auto &c = as<vexal_mc_diff_step_ctx>(ctx_ptr);
    f64 *scratch = scratch_after(float_in_work, c.n, c.p);
    return vexal_mc_transform_status(
        int_out, vexal_diff(float_in_work, c.order, c.n, c.p, scratch, float_out));
}

VEXAL_MC_STEP(vexal_mc_rolling_mean_runner) {
    const auto &c = as<vexal_mc_rolling_mean_step_ctx>(ctx_ptr);
    f64 *scratch = scratch_after(float_in_work, c.n, c.p);
    return vexal_mc_transform_status(
        int_out, vexal_rolling_mean(float_in_work, c.n, c.p, c.window, scratch, float_out));
}

VEXAL_MC_STEP(vexal_mc_rolling_var_runner) {
    const auto &c = as<vexal_mc_rolling_var_step_ctx>(ctx_ptr);
    f64 *scratch = scratch_after(float_in_work, c.n, c.p);
    return vexal_mc_transform_status(
        int_out, vexal_rolling_var(float_in_work, c.n, c.p, c.window, c.ddof, scratch, float_out));
}

VEXAL_MC_STEP(vexal_mc_rolling_std_runner) {
    const auto &c = as<vexal_mc_rolling_std_step_ctx>(ctx_ptr);
    f64 *scratch = scratch_after(float_in_work, c.n, c.p);
    return vexal_mc_transform_status(
        int_out, vexal_rolling_std(float_in_work, c.n, c.p, c.window, c.ddof, scratch, float_out));
}

VEXAL_MC_STEP(vexal_mc_user_transform_runner) {
    const auto &c = as<vexal_mc_user_transform_step_ctx>(ctx_ptr);
    return vexal_mc_transform_status(
        int_out, c.fn(float_in_work, float_out, c.n_in, c.p_in, c.n_out, c.p_out));
}
