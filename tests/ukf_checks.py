"""The edge sizes of test_ukf.py against its NumPy transcription, and its table
of models in other units (alone and against the transcription), run by
test_ukf.py in subprocesses with the instruction-set level capped by
VEXAL_CPU_LEVEL, so that the AVX2 and baseline versions of the filter run too:
    python -c "import ukf_checks; ukf_checks.run_all()"
"""

from test_ukf import (
    EDGE_SIZES,
    TRANSCRIBED_UNIT_MODELS,
    UNIT_MODELS,
    check_edge_size,
    check_rescaled_against_transcription,
    check_units_case,
)


def run_all():
    for size in EDGE_SIZES:
        check_edge_size(*size)
    for case in UNIT_MODELS:
        check_units_case(*case)
    for case in TRANSCRIBED_UNIT_MODELS:
        check_rescaled_against_transcription(*case)
    print("ok")
