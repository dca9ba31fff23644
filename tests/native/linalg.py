"""Shared numerics: dense real kernels (exported from every deliverable)."""

from . import F64P, bind, c_int, f64, i64

SIGNATURES = {
    "vexal_zero_mat": (None, [F64P, i64, i64]),
    "vexal_sym_inplace": (None, [F64P, i64]),
    "vexal_matmul": (None, [F64P, F64P, F64P, i64, i64, i64]),
    "vexal_matmul_atb": (None, [F64P, F64P, F64P, i64, i64, i64]),
    "vexal_matmul_abt": (None, [F64P, F64P, F64P, i64, i64, i64]),
    "vexal_matmul_abt_plus_c": (None, [F64P, F64P, F64P, F64P, i64, i64, i64]),
    "vexal_matvec": (None, [F64P, F64P, F64P, i64, i64]),
    "vexal_matvec_plus_vec": (None, [F64P, F64P, F64P, F64P, i64, i64]),
    "vexal_vsub": (None, [F64P, F64P, F64P, i64]),
    "vexal_dot": (f64, [F64P, F64P, i64]),
    "vexal_chol": (c_int, [F64P, f64, F64P, i64]),
    "vexal_forward_subst": (None, [F64P, F64P, F64P, i64]),
    "vexal_backward_subst_chol_t": (None, [F64P, F64P, F64P, i64]),
    "vexal_chol_solve": (c_int, [F64P, F64P, F64P, F64P, i64]),
    "vexal_chol_inv": (c_int, [F64P, F64P, F64P, i64]),
    "vexal_logdet_from_chol": (f64, [F64P, i64]),
    "vexal_gram": (None, [F64P, F64P, i64, i64]),
    "vexal_gram_rhs": (None, [F64P, F64P, F64P, i64, i64]),
}

lib = bind(SIGNATURES, "arenas")
