"""Installing: pip into a fresh virtual environment (offline) runs the docs' session as
written; cmake --install puts the package where the prefix's Python finds it."""

import csv
import datetime
import os
import re
import shutil
import subprocess
import sys
import time
from pathlib import Path

import pytest

from conftest import required_path

SOURCE = Path(required_path("BRIVEX_SOURCE_DIR"))
DOCS_ADDRESS = "192.168.16.101"


def environment_without_the_source_tree():
    env = dict(os.environ)
    env.pop("PYTHONPATH", None)
    env["PIP_CONFIG_FILE"] = os.devnull  # no index, no local wheel directory: offline
    env["PIP_DISABLE_PIP_VERSION_CHECK"] = "1"
    return env


class Interpreter:
    def __init__(self, python, env, installed):
        self.python, self.env, self.installed = python, env, installed


@pytest.fixture(scope="module")
def interpreter(tmp_path_factory):
    """An interpreter with the package installed by pip into a fresh virtual environment.
    In sanitizer builds pip is too slow under the preloaded runtime: the runs below then
    use the package from the source tree, and the installation is the default preset's."""
    if os.environ.get("BRIVEX_SANITIZER"):
        return Interpreter(Path(sys.executable), dict(os.environ), installed=False)
    root = tmp_path_factory.mktemp("venv")
    # A copy: the build leaves its work files beside the sources.
    package = root / "python"
    shutil.copytree(SOURCE / "python", package,
                    ignore=shutil.ignore_patterns("build", "*.egg-info", "__pycache__"))
    env = environment_without_the_source_tree()
    subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", str(root / "env")],
                   check=True, timeout=120, env=env)
    python = root / "env" / "bin" / "python"
    result = subprocess.run([str(python), "-m", "pip", "install", "--no-index", str(package)],
                            capture_output=True, text=True, timeout=240, env=env, cwd=str(root))
    assert result.returncode == 0, result.stdout + result.stderr
    return Interpreter(python, environment_without_the_source_tree(), installed=True)


def docs_session():
    text = (SOURCE / "docs" / "python.md").read_text()
    blocks = re.findall(r"```python\n(.*?)```", text, re.S)
    # Scanning and changing addresses broadcast on the network: never from a test.
    return "\n".join(b for b in blocks if "brivex.scan(" not in b and "set_ip(" not in b)


def test_docs_session_runs_from_a_pip_install(interpreter, sim):
    python, env = interpreter.python, interpreter.env
    if interpreter.installed:
        where = subprocess.run([str(python), "-c", "import brivex; print(brivex.__file__)"],
                               capture_output=True, text=True, timeout=60, env=env, cwd="/")
        assert where.stdout.startswith(str(python.parent.parent)), where.stdout + where.stderr
    session = docs_session()
    assert DOCS_ADDRESS in session and "m.poll(" in session and "apoll(" in session
    result = subprocess.run([str(python), "-c", session.replace(DOCS_ADDRESS, sim.address)],
                            capture_output=True, text=True, timeout=120, env=env, cwd="/")
    assert result.returncode == 0, result.stdout + result.stderr
    out = result.stdout
    assert "Brivex_DLLInterface_v2.00_021111" in out
    assert "{'OUTPUTS': [0, 9], 'TCPTIMEOUT': 40}" in out
    assert "499 intervals: median" in out
    assert "0 b'BRVX'" in out and "[32, 72, 80]" in out
    assert "b'1234\\n'" in out
    assert "'Address IP not valid\\t(Brivex_OpenConnection_MAINPORT)'" in out


def test_example_logs_all_sixteen_inputs_with_their_time_across_a_reboot(interpreter, start_sim,
                                                                        tmp_path):
    sim = start_sim()
    table = tmp_path / "volts.csv"
    plot = tmp_path / "volts.png"
    example = subprocess.Popen(
        [str(interpreter.python), str(SOURCE / "python" / "examples" / "log_input_voltages.py"),
         sim.address, "--seconds", "5", "--csv", str(table), "--plot", str(plot)],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=interpreter.env)
    try:
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and len(table.read_text().splitlines()
                                                  if table.exists() else []) < 5:
            time.sleep(0.05)
        sim.process.kill()  # the module reboots
        sim.process.wait(timeout=5)
        time.sleep(0.5)
        start_sim(address=sim.address)
        out, err = example.communicate(timeout=60)
    finally:
        if example.poll() is None:
            example.kill()
            example.wait()
    assert example.returncode == 0, out + err
    assert "link lost" in err and "back after" in err, err
    rows = list(csv.reader(table.open()))
    assert rows[0] == ["time", "seconds"] + ["INPUTVOLTAGEVALUE[%d]" % k for k in range(16)]
    times = [datetime.datetime.fromisoformat(r[0]) for r in rows[1:]]
    assert all(t.utcoffset() is not None for t in times)
    assert times == sorted(times)
    seconds = [float(r[1]) for r in rows[1:]]
    assert seconds == sorted(seconds) and seconds[-1] >= 5
    # Logged on both sides of the reboot's gap.
    steps = [b - a for a, b in zip(seconds, seconds[1:])]
    gap = steps.index(max(steps)) + 1
    assert max(steps) > 0.5
    assert len(seconds[:gap]) >= 4 and len(seconds[gap:]) >= 5, seconds
    assert all(2.0 <= float(v) <= 8.0 for r in rows[1:] for v in r[2:])
    try:
        import matplotlib  # noqa: F401
        assert plot.stat().st_size > 0
    except ImportError:
        assert "matplotlib is not installed" in out and not plot.exists()


def test_cmake_install_puts_the_package_on_the_prefix_python_path(tmp_path):
    build = Path(required_path("BRIVEX_BUILD_DIR"))
    prefix = tmp_path / "prefix"
    for directory in ("library", "python"):
        subprocess.run(["cmake", "-DCMAKE_INSTALL_PREFIX=" + str(prefix), "-P",
                        str(build / directory / "cmake_install.cmake")],
                       check=True, capture_output=True, timeout=60)
    packages = [p.parent.parent for p in prefix.glob("lib/python3*/dist-packages/brivex/py.typed")]
    assert len(packages) == 1
    env = environment_without_the_source_tree()
    env.pop("BRIVEX_LIBRARY", None)
    env["PYTHONPATH"] = str(packages[0])
    code = "import brivex; print(brivex.version()); print(brivex.library_path)"
    result = subprocess.run(
        [sys.executable, "-c", code], capture_output=True, text=True, timeout=60, env=env, cwd="/")
    assert result.returncode == 0, result.stderr
    version, library = result.stdout.split("\n")[:2]
    assert version == "Brivex_DLLInterface_v2.00_021111"
    # The installed library, found beside the installed package without any hint.
    assert str(Path(library).resolve()).startswith(str(prefix.resolve()) + os.sep)
