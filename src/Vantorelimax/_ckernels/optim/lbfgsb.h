/* L-BFGS-B (version 3.0) by reverse communication: the task and message
   codes and the entry point setulb. Work arrays are column-major. */
#ifndef VEXAL_OPTIM_LBFGSB_H
#define VEXAL_OPTIM_LBFGSB_H

#include "_common/vexal_common.h"

/* Task code, stored as an i64 in task[0] (and ln_task[0] for the line search). */
typedef enum Status {
    START = 0,
    NEW_X = 1,
    RESTART = 2,
    FG = 3,
    CONVERGENCE = 4,
    STOP = 5,
    WARNING = 6,
    ERROR = 7,
    ABNORMAL = 8
} Status;

/* Message code, stored as an i64 in task[1] (and ln_task[1]). */
typedef enum StatusMsg {
    NO_MSG = 0,
    FG_START = 301,
    FG_LNSRCH = 302,
    CONV_GRAD = 401,
    CONV_F = 402,
    STOP_CPU = 501,
    STOP_ITER = 502,
    STOP_GRAD = 503,
    STOP_ITERC = 504,
    STOP_CALLB = 505,
    WARN_ROUND = 601,
    WARN_STPMAX = 602,
    WARN_STPMIN = 603,
    WARN_XTOL = 604,
    ERROR_NOFEAS = 701,
    ERROR_FACTR = 702,
    ERROR_FTOL = 703,
    ERROR_GTOL = 704,
    ERROR_XTOL = 705,
    ERROR_STP1 = 706,
    ERROR_STP2 = 707,
    ERROR_STPMIN = 708,
    ERROR_STPMAX = 709,
    ERROR_INITG = 710,
    ERROR_M = 711,
    ERROR_N = 712,
    ERROR_NBD = 713
} StatusMsg;

/* One step of the method. The caller allocates wa (2mn + 5n + 11m^2 + 8m
   doubles), iwa (3n), task[2], lsave[4], isave[44], dsave[29], ln_task[2]
   once per run and passes them unchanged to every call; see the calling
   protocol: task[0] = START first, then FG asks for f and g at x, NEW_X
   announces an iterate, anything else ends the run. */
VEXAL_API void setulb(i64 n, i64 m, f64 *x, f64 *l, f64 *u, i64 *nbd, f64 *f, f64 *g, f64 factr,
                      f64 pgtol, f64 *wa, i64 *iwa, i64 *task, i64 *lsave, i64 *isave, f64 *dsave,
                      i64 maxls, i64 *ln_task);

#endif
