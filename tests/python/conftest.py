"""Fixtures of the Python package's tests: simulated modules on free loopback addresses.

CTest passes the paths: BRIVEX_LIBRARY (the library under test), BRIVEX_SIM (brivex-sim),
BRIVEX_TOOL (brivex), BRIVEX_LAYOUT (the record layout dump), PYTHONPATH (the package).
"""

import os
import random
import select
import subprocess
import sys
import time
from typing import Callable, Iterator, List, Optional

import pytest


def required_path(variable: str) -> str:
    path = os.environ.get(variable)
    if not path:
        pytest.fail("%s is not set: run these tests through ctest" % variable)
    return path


def random_loopback() -> str:
    while True:
        a, b, c = random.randrange(256), random.randrange(256), random.randrange(1, 255)
        if (a, b, c) != (0, 0, 1):
            return "127.%d.%d.%d" % (a, b, c)


class Simulator:
    """One brivex-sim process; stopped by its pid."""

    def __init__(self, options: List[str], address: Optional[str] = None) -> None:
        """On a free random address, or on `address` (a module started again)."""
        program = required_path("BRIVEX_SIM")
        for _ in range(1 if address else 20):
            self.address = address or random_loopback()
            self.process = subprocess.Popen([program, "--address", self.address] + options,
                                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            if self._ready(timeout=10.0):
                return
            self.stop()
        pytest.fail("no free loopback address for brivex-sim")

    def _ready(self, timeout: float) -> bool:
        deadline = time.monotonic() + timeout
        line = b""
        while time.monotonic() < deadline and self.process.poll() is None:
            ready, _, _ = select.select([self.process.stdout], [], [], 0.1)
            if ready:
                chunk = os.read(self.process.stdout.fileno(), 256)
                if not chunk:
                    return False
                line += chunk
                if b"ready " + self.address.encode() in line:
                    return True
        return False

    def stop(self) -> None:
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(timeout=5)
        for stream in (self.process.stdout, self.process.stderr):
            if stream is not None:
                stream.close()


@pytest.fixture
def start_sim() -> Iterator[Callable[..., Simulator]]:
    """Starts brivex-sim with the given options; every one is stopped at the end."""
    started: List[Simulator] = []

    def start(*options: str, address: Optional[str] = None) -> Simulator:
        sim = Simulator(list(options), address)
        started.append(sim)
        return sim

    yield start
    for sim in started:
        sim.stop()


@pytest.fixture
def sim(start_sim: Callable[..., Simulator]) -> Simulator:
    """A default simulated module of its own, so that the tests never share state."""
    return start_sim()


def run_tool(*arguments: str, check: bool = True) -> subprocess.CompletedProcess:
    return subprocess.run([required_path("BRIVEX_TOOL")] + list(arguments), capture_output=True,
                          text=True, timeout=60, check=check)


def fresh_python(code: str, env: dict, cwd: str = "/") -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          timeout=60, env=env, cwd=cwd)
