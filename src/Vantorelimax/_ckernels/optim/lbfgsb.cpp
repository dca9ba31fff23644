// L-BFGS-B 3.0 core: the task machine (mainlb), generalized Cauchy point,
// subspace step, Moré-Thuente line search and the limited-memory update.
// Everything lives in caller arrays; nothing is allocated or kept here.
#include "optim/lbfgsb.h"

#include <cmath>

#include "optim/lbfgsb_work.hpp"
#include "optim/shim.h"

namespace {

// Besides forming the reduction tolerance tol = factr * epsmach, this keeps the Cauchy curvature
// f2 from dropping below epsmach times its starting value and decides whether a correction pair
// has enough curvature to be stored.
constexpr f64 epsmach = VEXAL_F64_EPS;  // 2^-52, a constant rather than measured
// The step bound a line search starts from; only bounds that the direction d actually moves toward
// lower it.
constexpr f64 big = 1e10;               // step bound without bounds
// Moré-Thuente search parameters: ftol sets the sufficient-decrease slope gtest = ftol * ginit,
// gtol bounds the accepted |derivative| by gtol * |ginit|, xtol bounds the relative bracket width,
// and stpmin is the smallest allowed step.
constexpr f64 ftol = 1e-3, gtol = 0.9, xtol = 0.1, stpmin = 0.0;

// Maxima and minima ignore a NaN operand (IEEE maxNum / minNum).
inline f64 vmax(f64 a, f64 b) { return std::fmax(a, b); }
inline f64 vmin(f64 a, f64 b) { return std::fmin(a, b); }

// The shim takes every argument by address, so the unit stride has to live in a named object; the
// wrappers below copy scalar arguments into locals for the same reason.
const i64 kOne = 1;

inline f64 nrm2(i64 n, const f64 *x) { return vexal_shim_dnrm2(&n, x, &kOne); }
inline f64 dot(i64 n, const f64 *x, const f64 *y) {
    return vexal_shim_ddot(&n, x, &kOne, y, &kOne);
}
inline void copy(i64 n, const f64 *x, f64 *y) { vexal_shim_dcopy(&n, x, &kOne, y, &kOne); }
inline void axpy(i64 n, f64 a, const f64 *x, f64 *y) {
    vexal_shim_daxpy(&n, &a, x, &kOne, y, &kOne);
}
inline void scal(i64 n, f64 a, f64 *x) { vexal_shim_dscal(&n, &a, x, &kOne); }
// Overwrites the upper triangle of the n-by-n matrix a with its Cholesky factor R, where A = R'R;
// every caller treats a nonzero info as a failed factorization.
inline void potrf_u(i64 n, f64 *a, i64 lda, i64 *info) {
    vexal_shim_dpotrf("U", &n, a, &lda, info);
}
// Upper-triangular solve with a general diagonal; trans 'N' or 'T'.
inline void trtrs_u(const char *trans, i64 n, i64 nrhs, const f64 *a, i64 lda, f64 *b, i64 ldb,
                    i64 *info) {
    vexal_shim_dtrtrs("U", trans, "N", &n, &nrhs, a, &lda, b, &ldb, info);
}

// Column-major element access.
struct Mat {
    f64 *a;
    i64 ld;
    // Element (i, j) is a[i + j * ld], so ld must be at least the row count; with ld = 4, element
    // (1, 2) is a[9].
    f64 &operator()(i64 i, i64 j) const { return a[i + j * ld]; }
};

// Advances a storage column index around the circular memory of m columns; with m = 5, column 4 is
// followed by column 0.
inline i64 next_col(i64 p, i64 m) { return p + 1 == m ? 0 : p + 1; }

// ---------------------------------------------------------------------------
// Saved state of the task machine. Indices are into mainlb's own isave
// (setulb's isave + 21) and into dsave.
struct Core {
    // Logical flags kept in lsave: the start point was projected, some variable has a bound, every
    // variable has both bounds, and a new correction pair is waiting for formk.
    i64 prjctd, cnstnd, boxed, updatd;
    // Counters and memory pointers: head is the storage column of the oldest pair, itail that of
    // the newest, col the number of pairs held, and iupdat the number of pairs ever stored.
    i64 nintol, iback, nskip, head, col, itail, iter, iupdat, nseg, nfgv, info, ifun, iword, nfree,
        nact, ileave, nenter;
    // theta scales the identity in B = theta I - W M W'; fold, t and r keep the value, point and
    // gradient where the current line search began.
    f64 theta, fold, tol, dnorm, gd, stpmx, sbgnrm, stp, gdold, dtd;

    // The saved words, one record field at a time as setulb lays them out.
    // clang-format off
    void load(const i64 *lsave, const i64 *is, const f64 *ds) {
        // Slots is[1], is[2] and is[10] are neither read nor written by Core, and dsave[4..9] are
        // left alone too, so those words keep whatever the caller put there.
        prjctd = lsave[0]; cnstnd = lsave[1]; boxed = lsave[2]; updatd = lsave[3];
        nintol = is[0]; iback = is[3]; nskip = is[4]; head = is[5]; col = is[6]; itail = is[7];
        iter = is[8]; iupdat = is[9]; nseg = is[11]; nfgv = is[12]; info = is[13];
        ifun = is[14]; iword = is[15]; nfree = is[16]; nact = is[17]; ileave = is[18];
        nenter = is[19];
        theta = ds[0]; fold = ds[1]; tol = ds[2]; dnorm = ds[3]; gd = ds[10]; stpmx = ds[11];
        sbgnrm = ds[12]; stp = ds[13]; gdold = ds[14]; dtd = ds[15];
    }
    // Mirrors load slot for slot; a field added to one but not the other would be lost each time
    // control returns to the caller for an evaluation.
    void save(i64 *lsave, i64 *is, f64 *ds) const {
        lsave[0] = prjctd; lsave[1] = cnstnd; lsave[2] = boxed; lsave[3] = updatd;
        is[0] = nintol; is[3] = iback; is[4] = nskip; is[5] = head; is[6] = col; is[7] = itail;
        is[8] = iter; is[9] = iupdat; is[11] = nseg; is[12] = nfgv; is[13] = info;
        is[14] = ifun; is[15] = iword; is[16] = nfree; is[17] = nact; is[18] = ileave;
        is[19] = nenter;
        ds[0] = theta; ds[1] = fold; ds[2] = tol; ds[3] = dnorm; ds[10] = gd; ds[11] = stpmx;
        ds[12] = sbgnrm; ds[13] = stp; ds[14] = gdold; ds[15] = dtd;
    }
    // Back to the steepest-descent model after a failed factorization,
    // solve or line search.
    void reset_memory() {
        // With col = 0, bmv and formk are skipped and the Cauchy point falls back to plain
        // projected steepest descent; head and iupdat start at zero so the next pair is stored in
        // column 0.
        info = 0; col = 0; head = 0; theta = 1.0; iupdat = 0; updatd = 0;
    }
    // clang-format on
};

// ---------------------------------------------------------------------------
// p = M v for the middle matrix M of the compact representation (order 2col).
void bmv(i64 m, const f64 *sy_, const f64 *wt, i64 col, const f64 *v, f64 *p, i64 *info) {
    // With no stored pairs M is empty and p is left as it was; every caller in this file only gets
    // here with col > 0.
    if (col == 0) return;
    Mat sy{const_cast<f64 *>(sy_), m};
    // The first row of L, the strict lower part of S'Y, is zero, so the first second-block entry
    // needs no correction.
    p[col] = v[col];
    for (i64 i = 1; i < col; ++i) {
        f64 s = 0.0;
        // For k < i, sy(i, k) = s_i'y_k is an entry of L and sy(k, k) = s_k'y_k is the diagonal D,
        // so this adds (L D^-1 v1)_i.
        for (i64 k = 0; k < i; ++k) s += sy(i, k) * v[k] / sy(k, k);
        p[col + i] = v[col + i] + s;
    }
    // wt holds the upper Cholesky factor R of T = theta S'S + L D^-1 L', and this solves R' x =
    // second block in place.
    trtrs_u("T", col, 1, wt, m, p + col, col, info);
    if (*info != 0) return;
    // D holds the stored curvatures s'y, and mainlb stores a pair only when that value is
    // positive, so every square root here is real.
    for (i64 i = 0; i < col; ++i) p[i] = v[i] / std::sqrt(sy(i, i));
    trtrs_u("N", col, 1, wt, m, p + col, col, info);
    if (*info != 0) return;
    // Together with the two solves this applies the inverse of the 2col-by-2col middle matrix; the
    // sign flip on the first block makes up for its negative -D part.
    for (i64 i = 0; i < col; ++i) p[i] = -p[i] / std::sqrt(sy(i, i));
    for (i64 i = 0; i < col; ++i) {
        f64 s = 0.0;
        // The first block gets D^-1 L' times the solved second block, which completes p = M v.
        for (i64 k = i + 1; k < col; ++k) s += sy(k, i) * p[col + k] / sy(i, i);
        p[i] += s;
    }
}

// Infinity norm of the projected gradient; NaN as soon as a component is NaN.
f64 projgr(i64 n, const f64 *l, const f64 *u, const i64 *nbd, const f64 *x, const f64 *g) {
    // nbd 0 means unbounded, 1 lower only, 2 both and 3 upper only, following the tests nbd <= 2
    // for l and nbd >= 2 for u.
    f64 norm = 0.0;
    for (i64 i = 0; i < n; ++i) {
        f64 gi = g[i];
        if (std::isnan(gi)) return gi;
        // A component is cut to the distance to the bound its descent step heads for; x = 1, l =
        // 0.9, g = 5 gives min(0.1, 5) = 0.1.
        if (nbd[i] != 0) {
            if (gi < 0.0) {
                // gi is negative and x - u is at most zero for a feasible x, so the maximum is the
                // one with the smaller magnitude.
                if (nbd[i] >= 2) gi = vmax(x[i] - u[i], gi);
            } else {
                if (nbd[i] <= 2) gi = vmin(x[i] - l[i], gi);
            }
        }
        norm = vmax(std::fabs(gi), norm);
    }
    return norm;
}

// Removes the least of t[0, k) into position k - 1, keeping t[0, k - 1) a
// min-heap; with iheap = 0 the heap is built first. iorder follows t.
inline void hpsolb(i64 k, f64 *t, i64 *iorder, i64 iheap) {
    // Builds the heap by sifting each entry up. For example t = {3, 1, 2} becomes {1, 3, 2}, and
    // the pop below then gives {2, 3, 1}, with the least value at k - 1 and the heap {2, 3} in
    // front.
    if (iheap == 0) {
        for (i64 q = 1; q < k; ++q) {
            const f64 ddum = t[q];
            const i64 indxin = iorder[q];
            i64 i = q;
            while (i > 0) {
                const i64 j = (i - 1) / 2;
                if (!(ddum < t[j])) break;
                t[i] = t[j];
                iorder[i] = iorder[j];
                i = j;
            }
            t[i] = ddum;
            iorder[i] = indxin;
        }
    }
    // Takes the root out, sifts the former last entry down through the first k - 1 slots, and
    // parks the old root at k - 1, so repeated calls with a shrinking k hand out the breakpoints
    // in increasing order.
    if (k > 1) {
        i64 i = 0;
        const f64 out = t[0];
        const i64 indxou = iorder[0];
        const f64 ddum = t[k - 1];
        const i64 indxin = iorder[k - 1];
        for (;;) {
            i64 j = 2 * i + 1;
            // Children at j and j + 1 are compared only while j < k - 1; j + 1 may be k - 1, the
            // slot whose value ddum is being moved.
            if (j > k - 2) break;
            if (t[j + 1] < t[j]) j = j + 1;
            if (!(t[j] < ddum)) break;
            t[i] = t[j];
            iorder[i] = iorder[j];
            i = j;
        }
        t[i] = ddum;
        iorder[i] = indxin;
        t[k - 1] = out;
        iorder[k - 1] = indxou;
    }
}

// Generalized Cauchy point along the projected steepest-descent path.
__attribute__((noinline)) void cauchy(i64 n, const f64 *x, const f64 *l, const f64 *u,
                                      const i64 *nbd, const f64 *g, i64 *iorder, i64 *iwhere,
                                      f64 *t, f64 *d, f64 *xcp, i64 m, const f64 *wy_,
                                      const f64 *ws_, const f64 *sy, const f64 *wt, f64 theta,
                                      i64 col, i64 head, f64 *p, f64 *c, f64 *wbp, f64 *v,
                                      i64 *nseg, f64 sbgnrm, i64 *info) {
    // A zero projected gradient leaves nothing to move, so the Cauchy point is x itself.
    if (sbgnrm <= 0.0) {
        copy(n, x, xcp);
        return;
    }
    Mat wy{const_cast<f64 *>(wy_), n}, ws{const_cast<f64 *>(ws_), n};
    const i64 col2 = 2 * col;
    bool bnded = true;
    // Breakpoint variables fill iorder from the front, and free variables with no breakpoint fill
    // it from the back, so the two lists never overlap.
    i64 nfree = n;  // free list fills iorder from the top
    i64 nbreak = 0, ibkmin = 0;
    f64 bkmin = 0.0, f1 = 0.0;
    for (i64 i = 0; i < col2; ++i) p[i] = 0.0;

    for (i64 i = 0; i < n; ++i) {
        const f64 neggi = -g[i];
        f64 tl = 0.0, tu = 0.0;
        // iwhere codes: -1 unbounded, 0 free, 1 at lower, 2 at upper, 3 fixed by l >= u, -3
        // strictly inside with zero gradient; fixed and unbounded variables keep their codes and
        // are not reclassified.
        if (iwhere[i] != 3 && iwhere[i] != -1) {
            if (nbd[i] <= 2) tl = x[i] - l[i];
            if (nbd[i] >= 2) tu = u[i] - x[i];
            const bool xlower = nbd[i] <= 2 && tl <= 0.0;
            const bool xupper = nbd[i] >= 2 && tu <= 0.0;
            iwhere[i] = 0;
            if (xlower) {
                if (neggi <= 0.0) iwhere[i] = 1;
            } else if (xupper) {
                if (neggi >= 0.0) iwhere[i] = 2;
            } else {
                // An interior variable with a zero gradient does not move along the path, so it is
                // marked -3 and dropped below.
                if (std::fabs(neggi) <= 0.0) iwhere[i] = -3;
            }
        }
        // Variables at a bound they are pushed against, fixed ones and zero-gradient ones get d =
        // 0 and stay out of both lists.
        if (iwhere[i] != 0 && iwhere[i] != -1) {
            d[i] = 0.0;
            continue;
        }
        d[i] = neggi;
        // f1 builds up g'd = -d'd, the path's initial slope, which is negative whenever something
        // moves.
        f1 -= neggi * neggi;
        i64 pointr = head;
        for (i64 j = 0; j < col; ++j) {
            // p accumulates W'd for W = [Y, theta S]; the theta on the S half is applied once,
            // after this loop.
            p[j] += wy(i, pointr) * neggi;
            p[col + j] += ws(i, pointr) * neggi;
            pointr = next_col(pointr, m);
        }
        bool has_bp = false;
        f64 tb = 0.0;
        // Time at which the variable reaches its bound: x = 2, l = 1, g = 4 gives d = -4 and tb =
        // (2 - 1) / 4 = 0.25.
        if (nbd[i] <= 2 && nbd[i] != 0 && neggi < 0.0) {
            has_bp = true;
            tb = tl / (-neggi);
        } else if (nbd[i] >= 2 && neggi > 0.0) {
            has_bp = true;
            tb = tu / neggi;
        }
        if (has_bp) {
            iorder[nbreak] = i;
            t[nbreak] = tb;
            // Tracking the smallest breakpoint lets the first segment be handled without building
            // the heap.
            if (nbreak == 0 || tb < bkmin) {
                bkmin = tb;
                ibkmin = nbreak;
            }
            ++nbreak;
        } else {
            --nfree;
            iorder[nfree] = i;
            // A moving variable with no breakpoint never stops, so the path goes on past the last
            // breakpoint and a minimizer beyond it can exist.
            if (std::fabs(neggi) > 0.0) bnded = false;
        }
    }

    // Completes W'd for the S half after the per-variable sums.
    if (theta != 1.0) scal(col, theta, p + col);
    copy(n, x, xcp);
    // No variable landed in either list, so d is all zero and the Cauchy point is x.
    if (nbreak == 0 && nfree == n) return;

    for (i64 j = 0; j < col2; ++j) c[j] = 0.0;
    // f2 = theta d'd, the curvature along d before the limited-memory correction; f2_org keeps
    // this positive value as the reference for the floor used later.
    f64 f2 = -theta * f1;
    const f64 f2_org = f2;
    if (col > 0) {
        bmv(m, sy, wt, col, p, v, info);
        if (*info != 0) return;
        // Subtracts (W'd)'M(W'd), giving f2 = d'Bd.
        f2 -= dot(col2, v, p);
    }
    // The model's minimizer along the current segment: f1 = -4 and f2 = 8 give dtm = 0.5.
    f64 dtm = -f1 / f2;
    f64 tsum = 0.0;
    *nseg = 1;

    if (nbreak > 0) {
        i64 nleft = nbreak;
        i64 iter = 1;
        f64 tj = 0.0;
        for (;;) {
            const f64 tj0 = tj;
            i64 ibp;
            // The first segment ends at the remembered minimum, so no heap is needed yet.
            if (iter == 1) {
                tj = bkmin;
                ibp = iorder[ibkmin];
            } else {
                // On the second pass the already used minimum is replaced by the last entry, and
                // hpsolb with iheap = 0 builds the heap over the nbreak - 1 entries that remain;
                // later passes only pop.
                if (iter == 2 && ibkmin != nbreak - 1) {
                    t[ibkmin] = t[nbreak - 1];
                    iorder[ibkmin] = iorder[nbreak - 1];
                }
                hpsolb(nleft, t, iorder, iter - 2);
                tj = t[nleft - 1];
                ibp = iorder[nleft - 1];
            }
            const f64 dt = tj - tj0;
            // When the minimizer falls before the next breakpoint the walk stops, and xcp is
            // finished below with the total time tsum + dtm.
            if (dtm < dt) break;  // the minimiser lies in this segment

            tsum += dt;
            --nleft;
            ++iter;
            const f64 dibp = d[ibp];
            // The variable reaches its bound: it is set exactly onto the bound in xcp and leaves
            // the direction, and zibp records how far it moved.
            d[ibp] = 0.0;
            f64 zibp;
            if (dibp > 0.0) {
                zibp = u[ibp] - x[ibp];
                xcp[ibp] = u[ibp];
                iwhere[ibp] = 2;
            } else {
                zibp = l[ibp] - x[ibp];
                xcp[ibp] = l[ibp];
                iwhere[ibp] = 1;
            }
            // Every variable has now been fixed at a bound, so xcp is complete and only c still
            // needs the last segment.
            if (nleft == 0 && nbreak == n) {
                // every variable is on a bound: xcp is complete
                if (col > 0) axpy(col2, dt, p, c);
                return;
            }
            ++*nseg;
            const f64 dibp2 = dibp * dibp;
            // Moves the slope and curvature to the start of the next segment and removes the
            // contribution of the variable that just stopped; with memory, wbp = W' e_ibp carries
            // the matching correction through M.
            f1 = f1 + dt * f2 + dibp2 - theta * dibp * zibp;
            f2 = f2 - theta * dibp2;
            if (col > 0) {
                axpy(col2, dt, p, c);
                i64 pointr = head;
                for (i64 j = 0; j < col; ++j) {
                    wbp[j] = wy(ibp, pointr);
                    wbp[col + j] = theta * ws(ibp, pointr);
                    pointr = next_col(pointr, m);
                }
                bmv(m, sy, wt, col, wbp, v, info);
                if (*info != 0) return;
                const f64 wmc = dot(col2, c, v);
                const f64 wmp = dot(col2, p, v);
                const f64 wmw = dot(col2, wbp, v);
                axpy(col2, -dibp, wbp, p);
                f1 += dibp * wmc;
                f2 += 2.0 * dibp * wmp - dibp2 * wmw;
            }
            // Floors the curvature at a tiny positive fraction of its starting value, so -f1 / f2
            // can neither divide by a vanishing value nor flip sign.
            f2 = vmax(epsmach * f2_org, f2);
            if (nleft > 0) {
                dtm = -f1 / f2;
                continue;
            }
            // All moving variables have stopped and none is unbounded along d, so the point stays
            // at the last breakpoint.
            if (bnded) {
                f1 = 0.0;
                f2 = 0.0;
                dtm = 0.0;
            } else {
                dtm = -f1 / f2;
            }
            break;
        }
    }
    // A negative dtm would move back along the path; it is clamped so the point stays where the
    // last segment began.
    if (dtm <= 0.0) dtm = 0.0;
    tsum += dtm;
    // Only variables still moving have nonzero d; the stopped ones were already placed on their
    // bounds. c accumulates W'(xcp - x), which cmprlb reads later from wa + 2m.
    axpy(n, tsum, d, xcp);
    if (col > 0) axpy(col2, dtm, p, c);
}

// Entering and leaving variables, and the free/active partition of index.
inline void freev(i64 n, i64 *nfree, i64 *idx, i64 *nenter, i64 *ileave, i64 *idx2,
                  const i64 *iwhere, bool *wrk, i64 updatd, i64 cnstnd, i64 iter) {
    *nenter = 0;
    *ileave = n;
    // Compares the previous free set idx[0, nfree) with the new iwhere, but only after the first
    // iteration and only when some bound exists.
    if (iter > 0 && cnstnd) {
        for (i64 i = 0; i < *nfree; ++i) {
            const i64 k = idx[i];
            // Leaving variables, once free and now at a bound, are written into idx2 from the top
            // down, so they occupy idx2[ileave, n).
            if (iwhere[k] > 0) idx2[--*ileave] = k;
        }
        for (i64 i = *nfree; i < n; ++i) {
            const i64 k = idx[i];
            // Entering variables, once active and now free, fill idx2[0, nenter); idx2 is the
            // array cauchy used as iorder, whose contents are no longer needed.
            if (iwhere[k] <= 0) idx2[(*nenter)++] = k;
        }
    }
    *wrk = (*ileave < n) || (*nenter > 0) || updatd;
    // wrk tells mainlb whether formk must rebuild K. The partition is then rewritten with free
    // indices ascending at the front and active indices descending from the back.
    i64 nf = 0, iact = n;
    for (i64 i = 0; i < n; ++i) {
        if (iwhere[i] <= 0)
            idx[nf++] = i;
        else
            idx[--iact] = i;
    }
    *nfree = nf;
}

// Forms and factors the middle matrix K of the subspace problem in wn, from
// the incrementally updated blocks in wn1.
void formk(i64 n, i64 nsub, const i64 *ind, i64 nenter, i64 ileave, const i64 *indx2, i64 iupdat,
           i64 updatd, f64 *wn_, f64 *wn1_, i64 m, const f64 *ws_, const f64 *wy_, const f64 *sy_,
           f64 theta, i64 col, i64 head, i64 *info) {
    const i64 m2 = 2 * m;
    Mat wn{wn_, m2}, wn1{wn1_, m2};
    Mat ws{const_cast<f64 *>(ws_), n}, wy{const_cast<f64 *>(wy_), n}, sy{const_cast<f64 *>(sy_), m};
    i64 upcl;
    // A newly stored pair needs a new row in each block, formed against the current partition.
    if (updatd) {
        // The memory is full and the oldest pair was overwritten, so each block is shifted up and
        // to the left by one to free the last row and column for the newest pair.
        if (iupdat > m) {
            for (i64 jy = 0; jy + 1 < m; ++jy) {
                const i64 js = m + jy;
                for (i64 k = 0; k < m - 1 - jy; ++k) {
                    wn1(jy + k, jy) = wn1(jy + 1 + k, jy + 1);
                    wn1(js + k, js) = wn1(js + 1 + k, js + 1);
                }
                // The (2,1) block is shifted in full because, unlike the other two blocks, both of
                // its triangles are in use.
                for (i64 k = 0; k < m - 1; ++k) wn1(m + k, jy) = wn1(m + 1 + k, jy + 1);
            }
        }
        // new rows of blocks (1,1), (2,1), (2,2)
        const i64 iy = col - 1, is = m + col - 1;
        // Storage column of the newest pair: m = 5, head = 3, col = 4 give 3 + 3 - 5 = 1.
        i64 ipntr = head + col - 1;
        if (ipntr >= m) ipntr -= m;
        i64 jpntr = head;
        for (i64 jy = 0; jy < col; ++jy) {
            const i64 js = m + jy;
            f64 temp1 = 0.0, temp2 = 0.0, temp3 = 0.0;
            // Block (1,1) sums over the free variables ind[0, nsub), and blocks (2,2) and the
            // lower part of (2,1) sum over the active ones ind[nsub, n).
            for (i64 k = 0; k < nsub; ++k) {
                const i64 k1 = ind[k];
                temp1 += wy(k1, ipntr) * wy(k1, jpntr);
            }
            // Active-set sums: ind holds the active indices after the free ones, as freev laid it
            // out.
            for (i64 k = nsub; k < n; ++k) {
                const i64 k1 = ind[k];
                temp2 += ws(k1, ipntr) * ws(k1, jpntr);
                temp3 += ws(k1, ipntr) * wy(k1, jpntr);
            }
            wn1(iy, jy) = temp1;
            wn1(is, js) = temp2;
            wn1(is, jy) = temp3;
            jpntr = next_col(jpntr, m);
        }
        // new column of block (2,1)
        jpntr = head + col - 1;
        if (jpntr >= m) jpntr -= m;
        ipntr = head;
        for (i64 i = 0; i < col; ++i) {
            f64 temp3 = 0.0;
            for (i64 k = 0; k < nsub; ++k) {
                const i64 k1 = ind[k];
                temp3 += ws(k1, ipntr) * wy(k1, jpntr);
            }
            ipntr = next_col(ipntr, m);
            wn1(m + i, col - 1) = temp3;
        }
        // The newest row was just formed against the current partition, so only the col - 1 older
        // rows need the entering and leaving corrections.
        upcl = col - 1;
    } else {
        upcl = col;
    }

    // correct the old rows for the variables that entered or left
    i64 ipntr = head;
    // Free-set sums gain the entering variables and lose the leaving ones, and active-set sums do
    // the opposite, which brings the old rows up to the new partition without summing over all n
    // again.
    for (i64 iy = 0; iy < upcl; ++iy) {
        const i64 is = m + iy;
        i64 jpntr = head;
        for (i64 jy = 0; jy <= iy; ++jy) {
            const i64 js = m + jy;
            f64 temp1 = 0.0, temp2 = 0.0, temp3 = 0.0, temp4 = 0.0;
            for (i64 k = 0; k < nenter; ++k) {
                const i64 k1 = indx2[k];
                temp1 += wy(k1, ipntr) * wy(k1, jpntr);
                temp2 += ws(k1, ipntr) * ws(k1, jpntr);
            }
            for (i64 k = ileave; k < n; ++k) {
                const i64 k1 = indx2[k];
                temp3 += wy(k1, ipntr) * wy(k1, jpntr);
                temp4 += ws(k1, ipntr) * ws(k1, jpntr);
            }
            wn1(iy, jy) = wn1(iy, jy) + temp1 - temp3;
            wn1(is, js) = wn1(is, js) - temp2 + temp4;
            jpntr = next_col(jpntr, m);
        }
        ipntr = next_col(ipntr, m);
    }
    ipntr = head;
    for (i64 i = 0; i < upcl; ++i) {
        const i64 is = m + i;
        i64 jpntr = head;
        for (i64 jy = 0; jy < upcl; ++jy) {
            f64 temp1 = 0.0, temp3 = 0.0;
            for (i64 k = 0; k < nenter; ++k) {
                const i64 k1 = indx2[k];
                temp1 += ws(k1, ipntr) * wy(k1, jpntr);
            }
            for (i64 k = ileave; k < n; ++k) {
                const i64 k1 = indx2[k];
                temp3 += ws(k1, ipntr) * wy(k1, jpntr);
            }
            // Entries with i <= jy sum over free variables and those below the diagonal sum over
            // active ones, so the correction signs differ.
            if (i <= jy)
                wn1(is, jy) = wn1(is, jy) + temp1 - temp3;
            else
                wn1(is, jy) = wn1(is, jy) - temp1 + temp3;
            jpntr = next_col(jpntr, m);
        }
        ipntr = next_col(ipntr, m);
    }

    // upper triangle of K
    for (i64 iy = 0; iy < col; ++iy) {
        const i64 is = col + iy, is1 = m + iy;
        for (i64 jy = 0; jy <= iy; ++jy) {
            const i64 js = col + jy, js1 = m + jy;
            // The upper triangle of K is filled from wn1: block (1,1) divided by theta plus D on
            // the diagonal, and block (2,2) times theta.
            wn(jy, iy) = wn1(iy, jy) / theta;
            wn(js, is) = wn1(is1, js1) * theta;
        }
        // The off-diagonal block of K takes the active-sum part of (2,1) with its sign flipped and
        // the free-sum part as it stands.
        for (i64 jy = 0; jy < iy; ++jy) wn(jy, is) = -wn1(is1, jy);
        for (i64 jy = iy; jy < col; ++jy) wn(jy, is) = wn1(is1, jy);
        wn(iy, iy) += sy(iy, iy);
    }

    // Block elimination: factor the (1,1) block, solve for X = R11^-T times the (1,2) block, add
    // X'X to the (2,2) block and factor that. A failure at any step goes back to mainlb through
    // info.
    potrf_u(col, wn_, m2, info);
    if (*info != 0) return;
    trtrs_u("T", col, col, wn_, m2, wn_ + col * m2, m2, info);
    if (*info != 0) return;
    const i64 col2 = 2 * col;
    for (i64 is = col; is < col2; ++is)
        for (i64 js = is; js < col2; ++js) wn(is, js) += dot(col, &wn(0, is), &wn(0, js));
    potrf_u(col, &wn(col, col), m2, info);
}

// Reduced gradient r = -Z'(B(z - x) + g) over the free variables.
inline void cmprlb(i64 n, i64 m, const f64 *x, const f64 *g, const f64 *ws_, const f64 *wy_,
                   const f64 *sy, const f64 *wt, const f64 *z, f64 *r, f64 *wa, const i64 *index,
                   f64 theta, i64 col, i64 head, i64 nfree, i64 cnstnd, i64 *info) {
    // Without bounds and with memory, z is x itself, so B(z - x) vanishes and r = -g over all n
    // variables; index is not used on this path.
    if (!cnstnd && col > 0) {
        for (i64 i = 0; i < n; ++i) r[i] = -g[i];
        return;
    }
    Mat ws{const_cast<f64 *>(ws_), n}, wy{const_cast<f64 *>(wy_), n};
    for (i64 i = 0; i < nfree; ++i) {
        const i64 k = index[i];
        // r holds only the free variables, in the order of index, and has length nfree.
        r[i] = -theta * (z[k] - x[k]) - g[k];
    }
    // wa + 2m holds c = W'(z - x) from cauchy. M c is written over wa[0, 2col), the slot cauchy
    // used for p, so r ends up as -(theta (z - x) - W M W'(z - x) + g).
    bmv(m, sy, wt, col, wa + 2 * m, wa, info);
    if (*info != 0) return;
    i64 pointr = head;
    for (i64 j = 0; j < col; ++j) {
        // a2 carries the theta of the S half of W.
        const f64 a1 = wa[j], a2 = theta * wa[col + j];
        for (i64 i = 0; i < nfree; ++i) {
            const i64 k = index[i];
            r[i] += wy(k, pointr) * a1 + ws(k, pointr) * a2;
        }
        pointr = next_col(pointr, m);
    }
}

// Subspace Newton step from the Cauchy point, projected into the bounds and
// backtracked when the projection spoils descent (Morales-Nocedal 2011).
void subsm(i64 n, i64 m, i64 nsub, const i64 *ind, const f64 *l, const f64 *u, const i64 *nbd,
           f64 *x, f64 *d, f64 *xp, const f64 *ws_, const f64 *wy_, f64 theta, const f64 *xx,
           const f64 *gg, i64 col, i64 head, i64 *iword, f64 *wv, const f64 *wn, i64 *info) {
    if (nsub <= 0) return;
    Mat ws{const_cast<f64 *>(ws_), n}, wy{const_cast<f64 *>(wy_), n};
    i64 pointr = head;
    // wv = W'Z r, with theta on the S half; d enters holding the reduced gradient r and leaves
    // holding the subspace step.
    for (i64 i = 0; i < col; ++i) {
        f64 temp1 = 0.0, temp2 = 0.0;
        for (i64 j = 0; j < nsub; ++j) {
            const i64 k = ind[j];
            temp1 += wy(k, pointr) * d[j];
            temp2 += ws(k, pointr) * d[j];
        }
        wv[i] = temp1;
        wv[col + i] = theta * temp2;
        pointr = next_col(pointr, m);
    }
    const i64 m2 = 2 * m, col2 = 2 * col;
    // Applies K^-1 with the triangle from formk, negating the first half between the two solves to
    // match the sign pattern K was built with.
    trtrs_u("T", col2, 1, wn, m2, wv, m2, info);
    if (*info != 0) return;
    // Negates the first col entries between the two triangular solves.
    for (i64 i = 0; i < col; ++i) wv[i] = -wv[i];
    trtrs_u("N", col2, 1, wn, m2, wv, m2, info);
    if (*info != 0) return;
    pointr = head;
    for (i64 jy = 0; jy < col; ++jy) {
        const i64 js = col + jy;
        for (i64 i = 0; i < nsub; ++i) {
            const i64 k = ind[i];
            // Woodbury form of the reduced inverse Hessian: the step is (1/theta) r plus
            // (1/theta^2) Z'W K^-1 W'Z r, with the second 1/theta coming from the scal that
            // follows.
            d[i] += wy(k, pointr) * wv[jy] / theta + ws(k, pointr) * wv[js];
        }
        pointr = next_col(pointr, m);
    }
    // Applies the outer 1/theta factor of the Woodbury form to the whole step.
    scal(nsub, 1.0 / theta, d);

    // projection of the Newton point
    *iword = 0;
    // Here x is mainlb's Cauchy point z and xx the current iterate. xp keeps the Cauchy point so
    // the projection below can be undone.
    copy(n, x, xp);
    for (i64 i = 0; i < nsub; ++i) {
        const i64 k = ind[i];
        const f64 dk = d[i], xk = x[k];
        // Each free variable is clipped to its own bounds, and iword = 1 records that at least one
        // landed on a bound.
        switch (nbd[k]) {
            case 0: x[k] = xk + dk; break;
            case 1:
                x[k] = vmax(l[k], xk + dk);
                if (x[k] == l[k]) *iword = 1;
                break;
            case 2:
                x[k] = vmin(u[k], vmax(l[k], xk + dk));
                if (x[k] == l[k] || x[k] == u[k]) *iword = 1;
                break;
            case 3:
                x[k] = vmin(u[k], xk + dk);
                if (x[k] == u[k]) *iword = 1;
                break;
            default: break;
        }
    }
    if (*iword == 0) return;
    f64 dd_p = 0.0;
    // Slope of the projected step from the iterate; a value at or below zero keeps the projected
    // point as a descent step.
    for (i64 i = 0; i < n; ++i) dd_p += (x[i] - xx[i]) * gg[i];
    if (dd_p <= 0.0) return;

    // the projected point ascends: backtrack from z to the first bound met
    copy(n, xp, x);
    // alpha is the largest fraction of d that keeps every free variable feasible: x = 0.5, l = 0
    // and d = -2 give (0 - 0.5) / (-2) = 0.25.
    f64 alpha = 1.0, temp1 = 1.0;
    i64 ibd = 0;
    for (i64 i = 0; i < nsub; ++i) {
        const i64 k = ind[i];
        const f64 dk = d[i];
        if (nbd[k] == 0) continue;
        // A variable already sitting on the bound it heads for allows no step at all.
        if (dk < 0.0 && nbd[k] <= 2) {
            const f64 temp2 = l[k] - x[k];
            if (temp2 >= 0.0)
                temp1 = 0.0;
            else if (dk * alpha < temp2)
                temp1 = temp2 / dk;
        } else if (dk > 0.0 && nbd[k] >= 2) {
            const f64 temp2 = u[k] - x[k];
            if (temp2 <= 0.0)
                temp1 = 0.0;
            else if (dk * alpha > temp2)
                temp1 = temp2 / dk;
        }
        if (temp1 < alpha) {
            alpha = temp1;
            ibd = i;
        }
    }
    // The limiting variable is placed exactly on its bound and its step zeroed, so rounding in x +
    // alpha d cannot push it outside.
    if (alpha < 1.0) {
        const f64 dk = d[ibd];
        const i64 k = ind[ibd];
        if (dk > 0.0) {
            x[k] = u[k];
            d[ibd] = 0.0;
        } else if (dk < 0.0) {
            x[k] = l[k];
            d[ibd] = 0.0;
        }
    }
    // The new point is z + alpha d, which stays inside the box.
    for (i64 i = 0; i < nsub; ++i) {
        const i64 k = ind[i];
        x[k] += alpha * d[i];
    }
}

// ---------------------------------------------------------------------------
// Moré-Thuente line search (MINPACK-2 dcsrch/dcstep).

void dcstep(f64 *stx, f64 *fx, f64 *dx, f64 *sty, f64 *fy, f64 *dy, f64 *stp, f64 fp, f64 dp,
            i64 *brackt, f64 stpmn, f64 stpmx) {
    // Negative when the derivatives at the trial and at the best step have opposite signs, which
    // means a minimizer lies between them.
    const f64 sgnd = dp * (*dx / std::fabs(*dx));
    f64 stpf;
    // stx is the best step so far, sty the other end of the interval and stp the trial; the four
    // branches below are the four cases of the step rule.
    if (fp > *fx) {
        // higher value: the minimiser is bracketed
        const f64 theta = 3.0 * (*fx - fp) / (*stp - *stx) + *dx + dp;
        const f64 s = vmax(vmax(std::fabs(theta), std::fabs(*dx)), std::fabs(dp));
        // Dividing every term by s, the largest magnitude among them, keeps the squares from
        // overflowing.
        f64 gamma = s * std::sqrt((theta / s) * (theta / s) - (*dx / s) * (dp / s));
        if (*stp < *stx) gamma = -gamma;
        const f64 p = (gamma - *dx) + theta;
        const f64 q = ((gamma - *dx) + gamma) + dp;
        const f64 r = p / q;
        const f64 stpc = *stx + r * (*stp - *stx);
        // Minimizer of the quadratic through fx, dx and fp. For stx = 0, fx = 1, dx = -1, stp = 1
        // and fp = 1.5, it gives 1 / 1.5 / 2 = 1/3.
        const f64 stpq = *stx + ((*dx / ((*fx - fp) / (*stp - *stx) + *dx)) / 2.0) * (*stp - *stx);
        // The cubic step is taken when it lies closer to stx; otherwise the midpoint of the cubic
        // and quadratic steps is used.
        if (std::fabs(stpc - *stx) < std::fabs(stpq - *stx))
            stpf = stpc;
        else
            stpf = stpc + (stpq - stpc) / 2.0;
        *brackt = 1;
    } else if (sgnd < 0.0) {
        // lower value, derivatives of opposite sign
        const f64 theta = 3.0 * (*fx - fp) / (*stp - *stx) + *dx + dp;
        const f64 s = vmax(vmax(std::fabs(theta), std::fabs(*dx)), std::fabs(dp));
        f64 gamma = s * std::sqrt((theta / s) * (theta / s) - (*dx / s) * (dp / s));
        if (*stp > *stx) gamma = -gamma;
        const f64 p = (gamma - dp) + theta;
        const f64 q = ((gamma - dp) + gamma) + *dx;
        const f64 r = p / q;
        const f64 stpc = *stp + r * (*stx - *stp);
        // Secant step built from the two derivatives alone.
        const f64 stpq = *stp + (dp / (dp - *dx)) * (*stx - *stp);
        // Of the two, the step farther from stp is taken.
        if (std::fabs(stpc - *stp) > std::fabs(stpq - *stp))
            stpf = stpc;
        else
            stpf = stpq;
        *brackt = 1;
    } else if (std::fabs(dp) < std::fabs(*dx)) {
        // lower value, same sign, derivative magnitude decreasing
        const f64 theta = 3.0 * (*fx - fp) / (*stp - *stx) + *dx + dp;
        const f64 s = vmax(vmax(std::fabs(theta), std::fabs(*dx)), std::fabs(dp));
        // The discriminant is clamped at zero because in this case the cubic may have no minimizer
        // in the direction of the step.
        f64 gamma = s * std::sqrt(vmax(0.0, (theta / s) * (theta / s) - (*dx / s) * (dp / s)));
        if (*stp > *stx) gamma = -gamma;
        const f64 p = (gamma - dp) + theta;
        const f64 q = (gamma + (*dx - dp)) + gamma;
        const f64 r = p / q;
        f64 stpc;
        // Without a usable cubic minimizer on the far side of stp, the step goes to the limit in
        // the direction of travel.
        if (r < 0.0 && gamma != 0.0)
            stpc = *stp + r * (*stx - *stp);
        else if (*stp > *stx)
            stpc = stpmx;
        else
            stpc = stpmn;
        const f64 stpq = *stp + (dp / (dp - *dx)) * (*stx - *stp);
        // Inside a bracket the closer step is taken, and it may move at most 0.66 of the way from
        // stp toward sty.
        if (*brackt) {
            stpf = std::fabs(stpc - *stp) < std::fabs(stpq - *stp) ? stpc : stpq;
            if (*stp > *stx)
                stpf = vmin(*stp + 0.66 * (*sty - *stp), stpf);
            else
                stpf = vmax(*stp + 0.66 * (*sty - *stp), stpf);
        } else {
            // Outside a bracket the farther step extrapolates, clamped to [stpmn, stpmx].
            stpf = std::fabs(stpc - *stp) > std::fabs(stpq - *stp) ? stpc : stpq;
            stpf = vmin(stpmx, stpf);
            stpf = vmax(stpmn, stpf);
        }
    } else {
        // lower value, same sign, derivative magnitude not decreasing
        if (*brackt) {
            // The cubic through stp and sty needs a finite fy; after a non-finite trial, fy holds
            // that value.
            if (std::isfinite(*fy)) {
                const f64 theta = 3.0 * (fp - *fy) / (*sty - *stp) + *dy + dp;
                const f64 s = vmax(vmax(std::fabs(theta), std::fabs(*dy)), std::fabs(dp));
                f64 gamma = s * std::sqrt((theta / s) * (theta / s) - (*dy / s) * (dp / s));
                if (*stp > *sty) gamma = -gamma;
                const f64 p = (gamma - dp) + theta;
                const f64 q = ((gamma - dp) + gamma) + *dy;
                const f64 r = p / q;
                stpf = *stp + r * (*sty - *stp);
            } else {
                // the far end is a non-finite trial: no cubic through it, bisect
                stpf = *stp + 0.5 * (*sty - *stp);
            }
        } else if (*stp > *stx) {
            // Not bracketed, with the derivative not shrinking: jump to the extrapolation limit.
            stpf = stpmx;
        } else {
            stpf = stpmn;
        }
    }
    // A higher value makes the trial the far end. A lower one makes it the best step, and when the
    // derivatives' signs differ the old best step becomes the far end.
    if (fp > *fx) {
        *sty = *stp;
        *fy = fp;
        *dy = dp;
    } else {
        // Opposite signs mean the minimizer lies between the old best step and the trial, so the
        // old best step becomes the far end.
        if (sgnd < 0.0) {
            *sty = *stx;
            *fy = *fx;
            *dy = *dx;
        }
        *stx = *stp;
        *fx = fp;
        *dx = dp;
    }
    *stp = stpf;
}

// Persistent line-search state: brackt says a minimizer is bracketed, stage switches from 1 to 2
// once the modified function is no longer needed, and width and width1 are the latest two interval
// widths.
struct Search {
    i64 brackt, stage;
    f64 ginit, gtest, gx, gy, finit, fx, fy, stx, sty, stmin, stmax, width, width1;

    // The slots are relative to the search's own block, which starts at setulb's dsave + 16, after
    // the 16 words Core uses.
    void load(const i64 *is, const f64 *ds) {
        brackt = is[0];
        stage = is[1];
        ginit = ds[0];
        gtest = ds[1];
        gx = ds[2];
        gy = ds[3];
        finit = ds[4];
        fx = ds[5];
        fy = ds[6];
        stx = ds[7];
        sty = ds[8];
        stmin = ds[9];
        stmax = ds[10];
        width = ds[11];
        width1 = ds[12];
    }
    void save(i64 *is, f64 *ds) const {
        is[0] = brackt;
        is[1] = stage;
        ds[0] = ginit;
        ds[1] = gtest;
        ds[2] = gx;
        ds[3] = gy;
        ds[4] = finit;
        ds[5] = fx;
        ds[6] = fy;
        ds[7] = stx;
        ds[8] = sty;
        ds[9] = stmin;
        ds[10] = stmax;
        ds[11] = width;
        ds[12] = width1;
    }
};

// One step of the search on phi(stp) with value f and derivative g at stp.
// isave and dsave point at the search's own slots (setulb's isave + 42,
// dsave + 16).
void dcsrch(f64 f, f64 g, f64 *stp, f64 stpmax, i64 *task, i64 *msg, i64 *isave, f64 *dsave) {
    Search s;
    // On START, every invalid input is checked; the last failing check sets the message.
    if (*task == START) {
        i64 t = *task, mm = *msg;
        if (*stp < stpmin) {
            t = ERROR;
            mm = ERROR_STP1;
        }
        if (*stp > stpmax) {
            t = ERROR;
            mm = ERROR_STP2;
        }
        if (g >= 0.0) {
            t = ERROR;
            mm = ERROR_INITG;
        }
        if (stpmax < stpmin) {
            t = ERROR;
            mm = ERROR_STPMAX;
        }
        if (t == ERROR) {
            *task = t;
            *msg = mm;
            return;
        }
        // Starts with no bracket, in stage 1, with both interval ends at step 0 holding the
        // initial value and slope.
        s.brackt = 0;
        s.stage = 1;
        s.finit = f;
        s.ginit = g;
        // Slope of the sufficient-decrease line: ginit = -2 gives gtest = -0.002.
        s.gtest = ftol * s.ginit;
        s.width = stpmax - stpmin;
        // Doubling width lets the first bisection test compare against a width that was never
        // reached.
        s.width1 = s.width / 0.5;
        s.stx = 0.0;
        s.fx = s.finit;
        s.gx = s.ginit;
        s.sty = 0.0;
        s.fy = s.finit;
        s.gy = s.ginit;
        s.stmin = 0.0;
        // The first extrapolation interval is [0, 5 stp]; for stp = 1 that is [0, 5].
        s.stmax = *stp + 4.0 * *stp;
        *task = FG;
        *msg = NO_MSG;
        s.save(isave, dsave);
        return;
    }
    s.load(isave, dsave);

    if (!std::isfinite(f)) {
        // A non-finite value counts as higher than any finite one: the trial
        // becomes the far end of the bracket and the step moves halfway back
        // toward the best point. It can never be accepted.
        s.brackt = 1;
        s.sty = *stp;
        s.fy = f;
        s.gy = g;
        *stp = s.stx + 0.5 * (*stp - s.stx);
        // Width is updated here as well, so the bisection test on the next finite trial sees the
        // interval this step created.
        s.width1 = s.width;
        s.width = std::fabs(s.sty - s.stx);
        s.stmin = vmin(s.stx, s.sty);
        s.stmax = vmax(s.stx, s.sty);
    } else {
        // Sufficient-decrease line: finit = 10, stp = 0.5 and gtest = -0.002 give ftest = 9.999.
        const f64 ftest = s.finit + *stp * s.gtest;
        // Stage 2 begins once a trial both decreases enough and has a nonnegative derivative;
        // stage 1 is never re-entered after that.
        if (s.stage == 1 && f <= ftest && g >= 0.0) s.stage = 2;

        // Warnings are set first and a CONVERGENCE found below replaces them; both end the search
        // with the current stp.
        if (s.brackt && (*stp <= s.stmin || *stp >= s.stmax)) {
            *task = WARNING;
            *msg = WARN_ROUND;
        }
        // The bracket is narrower than xtol times its upper end.
        if (s.brackt && s.stmax - s.stmin <= xtol * s.stmax) {
            *task = WARNING;
            *msg = WARN_XTOL;
        }
        if (*stp == stpmax && f <= ftest && g <= s.gtest) {
            *task = WARNING;
            *msg = WARN_STPMAX;
        }
        if (*stp == stpmin && (f > ftest || g >= s.gtest)) {
            *task = WARNING;
            *msg = WARN_STPMIN;
        }
        // Both strong Wolfe conditions hold.
        if (f <= ftest && std::fabs(g) <= gtol * (-s.ginit)) *task = CONVERGENCE;
        if (*task == WARNING || *task == CONVERGENCE) {
            s.save(isave, dsave);
            return;
        }

        // While still in stage 1, a trial below fx but above the sufficient-decrease line is
        // handled on psi, whose minimizer satisfies the decrease test; the results are converted
        // back afterwards.
        if (s.stage == 1 && f <= s.fx && f > ftest) {
            // modified function psi(s) = phi(s) - s*gtest in the first stage
            const f64 fm = f - *stp * s.gtest;
            f64 fxm = s.fx - s.stx * s.gtest, fym = s.fy - s.sty * s.gtest;
            const f64 gm = g - s.gtest;
            f64 gxm = s.gx - s.gtest, gym = s.gy - s.gtest;
            dcstep(&s.stx, &fxm, &gxm, &s.sty, &fym, &gym, stp, fm, gm, &s.brackt, s.stmin,
                   s.stmax);
            s.fx = fxm + s.stx * s.gtest;
            s.fy = fym + s.sty * s.gtest;
            s.gx = gxm + s.gtest;
            s.gy = gym + s.gtest;
        } else {
            dcstep(&s.stx, &s.fx, &s.gx, &s.sty, &s.fy, &s.gy, stp, f, g, &s.brackt, s.stmin,
                   s.stmax);
        }

        if (s.brackt) {
            // If the bracket has not shrunk below 0.66 of its width two steps ago, the step
            // bisects. For example width1 = 2 and width 1.5 >= 1.32 sends stp to the midpoint.
            if (std::fabs(s.sty - s.stx) >= 0.66 * s.width1) *stp = s.stx + 0.5 * (s.sty - s.stx);
            s.width1 = s.width;
            s.width = std::fabs(s.sty - s.stx);
            s.stmin = vmin(s.stx, s.sty);
            s.stmax = vmax(s.stx, s.sty);
        } else {
            // Without a bracket the next step must extrapolate: stx = 0 and stp = 1 give the range
            // [2.1, 5].
            s.stmin = *stp + 1.1 * (*stp - s.stx);
            s.stmax = *stp + 4.0 * (*stp - s.stx);
        }
    }

    *stp = vmax(*stp, stpmin);
    *stp = vmin(*stp, stpmax);
    // When the trial falls outside the bracket or the bracket is too narrow, the best step found
    // so far is tried again.
    if (s.brackt && (*stp <= s.stmin || *stp >= s.stmax || s.stmax - s.stmin <= xtol * s.stmax))
        *stp = s.stx;
    *task = FG;
    *msg = NO_MSG;
    s.save(isave, dsave);
}

// What a pass of the line search asks of the core.
enum class Ls { request, accepted, failed };

// One pass of the line search inside the core (start of a search unless the
// core's message is FG_LNSRCH). A failure leaves info (-4) or, when the
// search has no step left (a trial at stp = 0 would only re-evaluate the
// start point), returns failed with no evaluation requested.
Ls lnsrlb(i64 n, const f64 *l, const f64 *u, const i64 *nbd, f64 *x, f64 f, const f64 *g,
          const f64 *d, f64 *r, f64 *t, const f64 *z, Core &s, i64 *task, i64 *task_msg, i64 *isave,
          f64 *dsave, i64 *temp_task, i64 *temp_msg) {
    // Only a new search sets up the maximum step, the first trial and the saved start; continuing
    // calls skip straight to the next dcsrch step.
    if (*task_msg != FG_LNSRCH) {
        // dtd = d'd is kept for the s's entry when the pair is stored.
        s.dnorm = nrm2(n, d);
        s.dtd = s.dnorm * s.dnorm;
        // stpmx begins at big and is lowered only by bounds that d moves toward.
        s.stpmx = big;
        if (s.cnstnd) {
            // On the first iteration of a bounded problem the step is capped at 1, the Cauchy or
            // subspace point itself.
            if (s.iter == 0) {
                s.stpmx = 1.0;
            } else {
                // Largest step keeping x + stp d feasible: x = 1, l = 0 and d = -4 give stpmx = -1
                // / -4 = 0.25. A variable already on the bound it heads for forces stpmx = 0.
                for (i64 i = 0; i < n; ++i) {
                    const f64 a1 = d[i];
                    if (nbd[i] == 0) continue;
                    if (a1 < 0.0 && nbd[i] <= 2) {
                        const f64 a2 = l[i] - x[i];
                        if (a2 >= 0.0)
                            s.stpmx = 0.0;
                        else if (a1 * s.stpmx < a2)
                            s.stpmx = a2 / a1;
                    } else if (a1 > 0.0 && nbd[i] >= 2) {
                        const f64 a2 = u[i] - x[i];
                        if (a2 <= 0.0)
                            s.stpmx = 0.0;
                        else if (a1 * s.stpmx > a2)
                            s.stpmx = a2 / a1;
                    }
                }
            }
        }
        // On the first iteration, unless every variable has both bounds, the first trial moves a
        // distance of 1: ||d|| = 4 gives stp = 0.25.
        if (s.iter == 0 && !s.boxed)
            s.stp = vmin(1.0 / s.dnorm, s.stpmx);
        else
            s.stp = 1.0;
        // Start point, gradient and value are saved so a failed search can restore them and the
        // accepted step can form y = g - r.
        copy(n, x, t);
        copy(n, g, r);
        s.fold = f;
        s.ifun = 0;
        s.iback = 0;
        *temp_task = START;
        *temp_msg = NO_MSG;
    }
    // gd is g'd at the latest trial, since g is the gradient the caller returned for it; at ifun =
    // 0 it is the starting slope.
    s.gd = dot(n, g, d);
    if (s.ifun == 0) {
        s.gdold = s.gd;
        // Not a descent direction; nor is a NaN slope, which comes from a
        // direction that overflowed (a gradient whose square does, in the
        // Cauchy point) and would be searched and then accepted unmoved.
        if (!(s.gd < 0.0)) {
            s.info = -4;
            return Ls::failed;
        }
    }
    // isave here is already setulb's isave + 21, so the search's words begin at setulb's isave +
    // 42.
    dcsrch(f, s.gd, &s.stp, s.stpmx, temp_task, temp_msg, isave + 21, dsave + 16);
    if (*temp_task == CONVERGENCE || *temp_task == WARNING) {
        *task = NEW_X;
        *task_msg = NO_MSG;
        return Ls::accepted;
    }
    if (!(s.stp > 0.0)) return Ls::failed;  // no step left: never accept a zero step
    ++s.ifun;
    // iback counts the trials made before this one, and mainlb compares it with maxls.
    s.iback = s.ifun - 1;
    ++s.nfgv;
    *task = FG;
    *task_msg = FG_LNSRCH;
    // A unit step reuses z exactly, so rounding cannot move a variable the subspace step put on a
    // bound.
    if (s.stp == 1.0) {
        copy(n, z, x);
    } else {
        const f64 stp = s.stp;
        for (i64 i = 0; i < n; ++i) {
            f64 xi = t[i] + stp * d[i];
            // Trial points are clipped to the bounds.
            if (nbd[i] == 1 || nbd[i] == 2) xi = vmax(xi, l[i]);
            if (nbd[i] == 2 || nbd[i] == 3) xi = vmin(u[i], xi);
            x[i] = xi;
        }
    }
    return Ls::request;
}

// ---------------------------------------------------------------------------
// The task machine. isave points at setulb's isave + 21.
void mainlb(i64 n, i64 m, f64 *x, const f64 *l, const f64 *u, const i64 *nbd, f64 *f, f64 *g,
            f64 factr, f64 pgtol, f64 *ws, f64 *wy, f64 *sy, f64 *ss, f64 *wt, f64 *wn, f64 *snd,
            f64 *z, f64 *r, f64 *d, f64 *t, f64 *xp, f64 *wa, i64 *index, i64 *iwhere, i64 *indx2,
            i64 *task, i64 *task_msg, i64 *lsave, i64 *isave, f64 *dsave, i64 maxls, i64 *temp_task,
            i64 *temp_msg) {
    Core s;
    bool wrk = false;
    Ls ls;

    // START checks the inputs, projects x into the box and asks for the first evaluation; no
    // memory is used before that.
    if (*task == START) {
        // input checks: the last failing one names the error
        i64 tk = *task, msg = *task_msg;
        if (n <= 0) {
            tk = ERROR;
            msg = ERROR_N;
        }
        if (m <= 0) {
            tk = ERROR;
            msg = ERROR_M;
        }
        if (!(factr >= 0.0)) {  // a NaN factr could never pass the reduction test
            tk = ERROR;
            msg = ERROR_FACTR;
        }
        // Infeasible bounds are only detected for nbd = 2; an out-of-range nbd is reported first
        // for its own index.
        for (i64 i = 0; i < n; ++i) {
            if (nbd[i] < 0 || nbd[i] > 3) {
                tk = ERROR;
                msg = ERROR_NBD;
            } else if (nbd[i] == 2 && l[i] > u[i]) {
                tk = ERROR;
                msg = ERROR_NOFEAS;
            }
        }
        if (tk == ERROR) {
            *task = tk;
            *task_msg = msg;
            return;
        }
        // tol is the relative function reduction below which the run counts as converged, tested
        // at NEW_X.
        s.tol = factr * epsmach;

        // project the start point and set the initial variable status
        s.prjctd = 0;
        s.cnstnd = 0;
        s.boxed = 1;
        // Components outside their bounds are moved onto them, and prjctd records that this
        // happened.
        for (i64 i = 0; i < n; ++i) {
            if (nbd[i] > 0) {
                if (nbd[i] <= 2 && x[i] <= l[i]) {
                    if (x[i] < l[i]) {
                        s.prjctd = 1;
                        x[i] = l[i];
                    }
                } else if (nbd[i] >= 2 && x[i] >= u[i]) {
                    if (x[i] > u[i]) {
                        s.prjctd = 1;
                        x[i] = u[i];
                    }
                }
            }
        }
        // boxed holds only if every variable has nbd = 2; a variable with u - l <= 0 is marked
        // fixed (3) so cauchy never moves it.
        for (i64 i = 0; i < n; ++i) {
            if (nbd[i] != 2) s.boxed = 0;
            if (nbd[i] == 0) {
                iwhere[i] = -1;
            } else {
                s.cnstnd = 1;
                // Such a variable gets code 3 and keeps it for the whole run.
                iwhere[i] = (nbd[i] == 2 && u[i] - l[i] <= 0.0) ? 3 : 0;
            }
        }

        s.theta = 1.0;
        s.col = s.head = s.itail = s.iupdat = s.iter = s.nfgv = s.nseg = s.nintol = 0;
        s.nskip = s.iback = s.ifun = s.info = s.iword = s.nact = s.ileave = s.nenter = 0;
        s.nfree = n;
        s.updatd = 0;
        s.fold = s.dnorm = s.gd = s.gdold = s.stpmx = s.sbgnrm = s.stp = s.dtd = 0.0;
        *task = FG;
        *task_msg = FG_START;
        goto save_return;
    }

    // Each later call resumes where the last one left the caller: inside the line search, at the
    // first evaluation, or after a NEW_X report.
    s.load(lsave, isave, dsave);
    if (*task == FG && *task_msg == FG_LNSRCH) goto line666;
    if (*task == FG && *task_msg == FG_START) goto line111;
    if (*task == NEW_X) goto line777;
    // STOP_CPU restores the point, gradient and value saved at the start of the current search;
    // other STOP messages return with x as it is.
    if (*task == STOP) {
        if (*task_msg == STOP_CPU) {
            copy(n, t, x);
            copy(n, r, g);
            *f = s.fold;
        }
        goto save_return;
    }
    // anything else: ask for values at x and continue with the memory held
    *task = FG;
    *task_msg = FG_START;
    goto save_return;

line111:
    // The START evaluation is the first counted one.
    s.nfgv = 1;
    s.sbgnrm = projgr(n, l, u, nbd, x, g);
    if (s.sbgnrm <= pgtol) {
        *task = CONVERGENCE;
        *task_msg = CONV_GRAD;
        goto save_return;
    }

// Each pass computes a Cauchy point, then a subspace step, then the direction d = z - x; failures
// reset the memory and come back here.
line222:
    // one pass computes one search direction
    s.iword = -1;
    // iword = -1 marks that no subspace projection has happened yet. With no bounds and some
    // memory, the Cauchy point is skipped and the subspace step covers every variable starting
    // from z = x.
    if (!s.cnstnd && s.col > 0) {
        copy(n, x, z);
        wrk = s.updatd;
        s.nseg = 0;
    } else {
        // wa is split into p, c, wbp and v, each 2m long at offsets 0, 2m, 4m and 6m; indx2 serves
        // as the breakpoint order.
        cauchy(n, x, l, u, nbd, g, indx2, iwhere, t, d, z, m, wy, ws, sy, wt, s.theta, s.col,
               s.head, wa, wa + 2 * m, wa + 4 * m, wa + 6 * m, &s.nseg, s.sbgnrm, &s.info);
        // After the reset col is 0, cauchy calls no bmv and cannot fail, so this retry ends.
        if (s.info != 0) {
            s.reset_memory();
            goto line222;
        }
        // nintol totals the segments explored over all Cauchy searches.
        s.nintol += s.nseg;
        freev(n, &s.nfree, index, &s.nenter, &s.ileave, indx2, iwhere, &wrk, s.updatd, s.cnstnd,
              s.iter);
        s.nact = n - s.nfree;
    }

    // With no free variables or no memory, z stays the Cauchy point.
    if (s.nfree != 0 && s.col != 0) {
        // wn is rebuilt only when the partition changed or a new pair arrived; otherwise the
        // factor from the previous pass still holds.
        if (wrk)
            formk(n, s.nfree, index, s.nenter, s.ileave, indx2, s.iupdat, s.updatd, wn, snd, m, ws,
                  wy, sy, s.theta, s.col, s.head, &s.info);
        if (s.info == 0)
            cmprlb(n, m, x, g, ws, wy, sy, wt, z, r, wa, index, s.theta, s.col, s.head, s.nfree,
                   s.cnstnd, &s.info);
        if (s.info == 0)
            subsm(n, m, s.nfree, index, l, u, nbd, z, r, xp, ws, wy, s.theta, x, g, s.col, s.head,
                  &s.iword, wa, wn, &s.info);
        if (s.info != 0) {
            s.reset_memory();
            goto line222;
        }
    }

    // The search direction runs from x to the Cauchy or subspace point, so a unit step reaches z.
    for (i64 i = 0; i < n; ++i) d[i] = z[i] - x[i];

line666:
    ls = lnsrlb(n, l, u, nbd, x, *f, g, d, r, t, z, s, task, task_msg, isave, dsave, temp_task,
                temp_msg);
    // The search failed or has used maxls trials; with memory it is retried once from steepest
    // descent, without memory the run ends.
    if (ls == Ls::failed || s.iback >= maxls) {
        // restore the point where the search began
        const bool requested = ls != Ls::failed;  // a request the caller will not see
        copy(n, t, x);
        copy(n, r, g);
        *f = s.fold;
        // With no memory the direction was already steepest descent, so nothing is left to try;
        // info keeps an earlier error such as -4 and otherwise becomes -9.
        if (s.col == 0) {
            if (s.info == 0) {
                s.info = -9;
                // The counters are wound back for a trial point that was set up but never handed
                // to the caller.
                if (requested) {
                    --s.nfgv;
                    --s.ifun;
                    --s.iback;
                }
            }
            *task = ABNORMAL;
            *task_msg = NO_MSG;
            ++s.iter;
            goto save_return;
        }
        // Only the evaluation count is wound back here, because the restarted search resets ifun
        // and iback.
        if (s.info == 0 && requested) --s.nfgv;
        s.reset_memory();
        *task = RESTART;
        *task_msg = NO_MSG;
        goto line222;
    }
    // Returns to the caller with task FG; the next call resumes at line666 with f and g at the new
    // x.
    if (ls == Ls::request) goto save_return;
    // Accepted step: the iteration counter advances and the caller sees NEW_X before the tests run
    // on the next call.
    ++s.iter;
    s.sbgnrm = projgr(n, l, u, nbd, x, g);
    *task = NEW_X;
    *task_msg = NO_MSG;
    goto save_return;

line777:
    {
        // The projected gradient was computed when the step was accepted.
        if (s.sbgnrm <= pgtol) {
            *task = CONVERGENCE;
            *task_msg = CONV_GRAD;
            goto save_return;
        }
        // Relative reduction test: fold = 100 and factr = 1e7 give a threshold of about 100 *
        // 2.2e-9 = 2.2e-7, so a drop of 1e-5 keeps the run going.
        f64 ddum = vmax(vmax(std::fabs(s.fold), std::fabs(*f)), 1.0);
        if (s.fold - *f <= s.tol * ddum) {
            *task = CONVERGENCE;
            *task_msg = CONV_F;
            // info -5 records that this last search made more than 10 trials.
            if (s.iback >= 10) s.info = -5;
            goto save_return;
        }
        // r held the gradient at the search start, so it now holds y = g_new - g_old.
        for (i64 i = 0; i < n; ++i) r[i] = g[i] - r[i];
        const f64 rnorm = nrm2(n, r);
        const f64 rr = rnorm * rnorm;
        f64 dr;
        // With stp = 1, d already equals s = x_new - x_old; otherwise d is scaled into s, and both
        // dr = s'y and ddum = -g_old's pick up the factor stp.
        if (s.stp == 1.0) {
            dr = s.gd - s.gdold;
            ddum = -s.gdold;
        } else {
            dr = (s.gd - s.gdold) * s.stp;
            scal(n, s.stp, d);
            ddum = -s.gdold * s.stp;
        }
        // A pair whose curvature s'y is not clearly positive against -g's is skipped; the memory
        // and its factors stay as they were and the next direction is computed at once.
        if (dr <= epsmach * ddum) {
            ++s.nskip;
            s.updatd = 0;
            goto line222;
        }

        // store the pair (s, y) = (d, r)
        ++s.iupdat;
        Mat SS{ss, m}, SY{sy, m};
        // While filling, col follows iupdat. Once full, head and itail each advance one column, so
        // the newest pair overwrites the oldest: m = 3, head = 0, itail = 2 become itail = 0, head
        // = 1.
        if (s.iupdat <= m) {
            s.col = s.iupdat;
            s.itail = (s.head + s.iupdat - 1) % m;
        } else {
            s.itail = next_col(s.itail, m);
            s.head = next_col(s.head, m);
        }
        copy(n, d, ws + s.itail * n);
        copy(n, r, wy + s.itail * n);
        // theta = y'y / s'y scales the identity part of B.
        s.theta = rr / dr;
        if (s.iupdat > m) {
            // When full, SS, kept in its upper triangle, and SY, kept in its lower triangle, are
            // shifted up and to the left to drop the oldest pair.
            for (i64 j = 1; j < s.col; ++j) {
                for (i64 k = 0; k < j; ++k) SS(k, j - 1) = SS(k + 1, j);
                for (i64 k = 0; k < s.col - j; ++k) SY(j - 1 + k, j - 1) = SY(j + k, j);
            }
        }
        i64 pointr = s.head;
        const i64 col = s.col;
        // The new last row of SY is s_new'y_k, and the new last column of SS is s_k's_new, for the
        // older pairs in order from head.
        for (i64 k = 0; k + 1 < col; ++k) {
            SY(col - 1, k) = dot(n, d, wy + pointr * n);
            SS(k, col - 1) = dot(n, ws + pointr * n, d);
            pointr = next_col(pointr, m);
        }
        // s's = stp^2 d'd, using dtd saved before d was scaled.
        SS(col - 1, col - 1) = s.stp == 1.0 ? s.dtd : s.stp * s.stp * s.dtd;
        SY(col - 1, col - 1) = dr;

        // T = theta*S'S + L D^-1 L', factored as J J'
        Mat WT{wt, m};
        // Row 0 has no L D^-1 L' term because L's first row is zero.
        for (i64 j = 0; j < col; ++j) WT(0, j) = s.theta * SS(0, j);
        for (i64 i = 1; i < col; ++i) {
            for (i64 j = i; j < col; ++j) {
                f64 acc = 0.0;
                for (i64 k = 0; k < i; ++k) acc += SY(i, k) * SY(j, k) / SY(k, k);
                WT(i, j) = acc + s.theta * SS(i, j);
            }
        }
        i64 info = 0;
        // A failed factorization discards the whole memory, and the next direction is steepest
        // descent.
        potrf_u(col, wt, m, &info);
        if (info != 0)
            s.reset_memory();
        else
            s.updatd = 1;
        // The next direction is computed at once, without returning to the caller.
        goto line222;
    }

save_return:
    // Every exit passes through here, so resuming always sees the state the last call left behind.
    s.save(lsave, isave, dsave);
}

}  // namespace

VEXAL_API void setulb(i64 n, i64 m, f64 *x, f64 *l, f64 *u, i64 *nbd, f64 *f, f64 *g, f64 factr,
                      f64 pgtol, f64 *wa, i64 *iwa, i64 *task, i64 *lsave, i64 *isave, f64 *dsave,
                      i64 maxls, i64 *ln_task) {
    // Offsets into wa are worked out once, on START, and kept in isave[3..]; later calls read them
    // back, so n and m must not change during a run.
    if (task[0] == START) {
        // Sizes and offsets wrap: invalid n or m are reported by the input
        // checks, never by undefined overflow.
        isave[0] = vexal::wrap_mul(m, n);
        isave[1] = vexal::wrap_mul(m, m);
        isave[2] = vexal::wrap_mul(4, isave[1]);
        const vexal::optim::wa_partition wp = vexal::optim::wa_partition_of(n, m);
        for (int k = 0; k < vexal::optim::kWaSlices; ++k) isave[3 + k] = wp.offset[k];
    }
    // With n or m invalid, mainlb's START checks return an error before any workspace pointer is
    // touched, so nulls are passed.
    if (task[0] == START && (n <= 0 || m <= 0)) {
        // the input checks reject this call before any slice is used
        mainlb(n, m, x, l, u, nbd, f, g, factr, pgtol, nullptr, nullptr, nullptr, nullptr, nullptr,
               nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
               nullptr, nullptr, task, task + 1, lsave, isave + 21, dsave, maxls, ln_task,
               ln_task + 1);
        return;
    }
    // iwa is split into index, iwhere and indx2, each n long; task[0..1] and ln_task[0..1] carry
    // the core's and the search's task and message.
    const i64 *o = isave + 3;
    mainlb(n, m, x, l, u, nbd, f, g, factr, pgtol, wa + o[0], wa + o[1], wa + o[2], wa + o[3],
           wa + o[4], wa + o[5], wa + o[6], wa + o[7], wa + o[8], wa + o[9], wa + o[10], wa + o[11],
           wa + o[12], iwa, iwa + n, iwa + 2 * n, task, task + 1, lsave, isave + 21, dsave, maxls,
           ln_task, ln_task + 1);
}
