"""Cases of test_regression_lasso.py, run by it in subprocesses with the
instruction-set level capped by VEXAL_CPU_LEVEL; each prints its paths as one
line of JSON for the parent to compare with its own, then "ok":
    python -c "import lars_checks; lars_checks.run_all()"    (exact copies, checked here too)
    python -c "import lars_checks; lars_checks.run_wide()"   (wide designs in mixed units)
    python -c "import lars_checks; lars_checks.run_near_copies()"   (knots against c - G b)
"""

import json

from test_regression_lasso import COPY_CASES, check_copy_case, near_copy_paths, wide_level_paths


def run_all():
    print(json.dumps([check_copy_case(*case) for case in COPY_CASES]))
    print("ok")


def run_wide():
    print(json.dumps(wide_level_paths()))
    print("ok")


def run_near_copies():
    print(json.dumps(near_copy_paths()))
    print("ok")
