"""The OpenMP wait policy the package asks for: sleeping waiters for the
OpenMP runtime its native modules load, unless the user chose a policy, and
nothing left in the process environment, which OpenMP runtimes loaded later
(faiss and PyTorch wheels bundle libgomp copies of their own) and child
processes read."""

import json

import pytest

CHILD = """
import json, os, subprocess, sys
import vantorel
child = subprocess.run([sys.executable, "-c", "import os; print(os.environ.get('OMP_WAIT_POLICY'))"],
                       capture_output=True, text=True, check=True)
print(json.dumps([os.environ.get("OMP_WAIT_POLICY"), child.stdout.strip()]))
"""


@pytest.mark.parametrize("given, spin_count, left", [
    ({}, "0", None),  # passive: waiters sleep at once
    ({"OMP_WAIT_POLICY": "ACTIVE"}, "30000000000", "ACTIVE"),
    ({"GOMP_SPINCOUNT": "1000"}, "1000", None),
], ids=["unset", "the user's policy", "the user's spin count"])
def test_only_the_packages_own_openmp_runtime_waits_passively(run_child, monkeypatch, given,
                                                               spin_count, left):
    monkeypatch.delenv("OMP_WAIT_POLICY", raising=False)
    monkeypatch.delenv("GOMP_SPINCOUNT", raising=False)
    # libgomp prints the settings it starts with on stderr (OMP_DISPLAY_ENV);
    # its spin count tells the policies apart.
    child = run_child(CHILD, {"OMP_DISPLAY_ENV": "VERBOSE", **given})
    assert child.returncode == 0, child.stderr.decode(errors="replace")
    shown = [line.split("=")[1].strip().strip("'") for line in child.stderr.decode().splitlines()
             if line.strip().startswith("GOMP_SPINCOUNT")]
    assert shown == [spin_count]
    assert json.loads(child.stdout) == [left, str(left)]
