/* Scalar aliases, the export macro and the scratch-size record shared by every
   kernel family. */
#ifndef VEXAL_COMMON_H
#define VEXAL_COMMON_H

#include <stdint.h>

typedef double f64;
typedef int64_t i64;
typedef uint64_t u64;
typedef uint32_t u32;

#ifdef __cplusplus
#define VEXAL_EXTERN_C extern "C"
#define VEXAL_RESTRICT __restrict__
#else
#define VEXAL_EXTERN_C
#define VEXAL_RESTRICT restrict
#endif

/* Functions with C linkage that a deliverable exports by name. */
#define VEXAL_API VEXAL_EXTERN_C __attribute__((visibility("default")))

/* In C++ the enumerations have int as their fixed underlying type, so that any
   int a caller passes is a value the kernels can test (and reject). */
#ifdef __cplusplus
#define VEXAL_ENUM_INT : int
#else
#define VEXAL_ENUM_INT
#endif

/* Machine epsilon of f64 (2^-52) and log(2 pi). */
#define VEXAL_F64_EPS 2.220446049250313e-16
#define VEXAL_LOG_2PI 1.8378770664093453

/* Scratch requirement of a kernel: counts of f64 and i64 slots. */
typedef struct arena_size {
    i64 n_float;
    i64 n_int;
} arena_size;

static inline arena_size make_sizer(i64 n_float, i64 n_int) {
    arena_size s;
    s.n_float = n_float;
    s.n_int = n_int;
    return s;
}

#endif
