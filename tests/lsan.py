"""Run a script in a child interpreter under LeakSanitizer, ignoring the
interpreter's own allocations (used by the leak checks of the native kernels)."""

import os
import shutil
import subprocess
import sys

import pytest

LEAK_EXIT = 23


def run(tmp_path, script, *args):
    env = dict(os.environ)
    supp = tmp_path / "lsan.supp"
    supp.write_text("leak:libpython3\nleak:bin/python3\n")
    opts = f"suppressions={supp}:malloc_context_size=3:exitcode={LEAK_EXIT}"
    if "libasan" in env.get("LD_PRELOAD", ""):  # under `make asan`: the ASan runtime carries LSan
        env["ASAN_OPTIONS"] = "detect_leaks=1:abort_on_error=0"
    else:
        gcc = shutil.which("gcc")
        if gcc is None:
            pytest.skip("no gcc to locate the LeakSanitizer runtime")
        lib = subprocess.run([gcc, "-print-file-name=liblsan.so"], capture_output=True, text=True).stdout.strip()
        if not os.path.isabs(lib) or not os.path.exists(lib):
            pytest.skip("LeakSanitizer runtime not installed")
        env["LD_PRELOAD"] = lib
    env["LSAN_OPTIONS"] = opts
    path = tmp_path / "child.py"
    path.write_text(script)
    return subprocess.run([sys.executable, str(path), *args], env=env, capture_output=True, text=True, timeout=120)
