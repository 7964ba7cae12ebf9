"""The tours as a table of pytest cases, each one `ptz-sim run` with its own
simulator, network and clock, so that any number run side by side:

    pytest -n 4 --junitxml=report.xml examples/ci/pytest

(-n 4 where pytest-xdist is installed; without it they run one by one.)
"""
import pathlib
import subprocess

import pytest

CASES = pathlib.Path(__file__).resolve().parent.parent / "cases"

# name: the tour (NAME.sh), its expected calls (NAME.json), and the faults
# the simulator injects for it.
TOURS = {
    "pan": [],
    "zoom": [],
    "lamp": ["--fail", "light=14:lamp driver offline"],
    "restart": ["--faults", "crash.json"],
}


@pytest.mark.parametrize("name", TOURS)
def test_tour(name):
    run = subprocess.run(
        ["ptz-sim", "run", "--name", name, *TOURS[name],
         "--expect", f"{name}.json", "--", "sh", f"{name}.sh"],
        cwd=CASES, capture_output=True, text=True, timeout=300)
    # What the run said (the verify's mismatches, the script's stderr) is
    # the failure's text.
    assert run.returncode == 0, run.stderr
