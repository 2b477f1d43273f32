"""The C# declarations under Mono: the records' layout against the C compiler's, every
register form, the module name's round trip, the last-error text, and a process that
ends after callbacks have run."""

import json
import os
import re
import shutil
import subprocess
import sys
import time

import pytest

from conftest import required_path, run_tool, sim, start_sim  # noqa: F401 (fixtures)
from test_registers import NAME_FORMS

SOURCE = os.environ.get("BRIVEX_SOURCE_DIR", "")
BINDING = os.path.join(SOURCE, "bindings", "csharp", "Brivex.cs")
HEADER = os.path.join(SOURCE, "library", "include", "Brivex_DLLInterface.h")


@pytest.fixture(scope="module")
def program(tmp_path_factory):
    """BrivexCheck.exe, compiled with mcs, loading this build's library."""
    if not (shutil.which("mcs") and shutil.which("mono")):
        if os.environ.get("CI"):
            pytest.fail("mono-mcs and mono-runtime are missing (scripts/install-deps)")
        pytest.skip("mono-mcs or mono-runtime missing")
    out = tmp_path_factory.mktemp("csharp") / "BrivexCheck.exe"
    subprocess.run(["mcs", "-unsafe", "-warnaserror", "-out:%s" % out, BINDING,
                    os.path.join(os.path.dirname(__file__), "BrivexCheck.cs")],
                   check=True, timeout=120, capture_output=True)
    # Mono's map from the DllImport name to this build's file.
    out.with_name("BrivexCheck.exe.config").write_text(
        '<configuration><dllmap dll="Brivex_DLLInterface" target="%s"/></configuration>\n'
        % required_path("BRIVEX_LIBRARY"))
    return str(out)


def mono(program, *arguments, timeout=60):
    return subprocess.run(["mono", program] + list(arguments), capture_output=True, text=True,
                          timeout=timeout)


def test_file_is_the_generators_output_for_this_header():
    fresh = subprocess.run([sys.executable, os.path.join(os.path.dirname(BINDING), "generate.py"),
                            HEADER], capture_output=True, text=True, check=True, timeout=60)
    with open(BINDING, encoding="utf-8") as f:
        assert f.read() == fresh.stdout, "run bindings/csharp/generate.py again"
    with open(HEADER, encoding="utf-8") as f:
        exports = set(re.findall(r"^BRIVEX_API\s+\w+\s+(_Brivex_\w+)\(", f.read(), re.M))
    declared = set(re.findall(r"public static extern \w+ (_Brivex_\w+)\(", fresh.stdout))
    assert len(exports) == 54 and declared == exports


def test_sizes_and_every_field_offset_equal_the_c_compilers(program):
    c_layout = json.loads(subprocess.run([required_path("BRIVEX_LAYOUT")], capture_output=True,
                                         text=True, check=True, timeout=30).stdout)
    result = mono(program, "layout")
    assert result.returncode == 0, result.stdout + result.stderr
    cs = {}
    for line in result.stdout.splitlines():
        key, *numbers = line.split()
        cs[key] = [int(n) for n in numbers]
    expected = {}
    for record, layout in c_layout.items():
        expected[record] = [layout["size"]]
        for field, (offset, size) in layout["fields"].items():
            expected["%s.%s" % (record, field)] = [offset, size]
    assert cs == expected
    assert cs["RegisterImage"] == [688] and cs["RegisterImage.I2CData"] == [364, 180]


def test_module_name_helpers_follow_the_rule_of_the_tool_and_python(program):
    result = subprocess.run(["mono", program, "names"], capture_output=True, text=True,
                            encoding="utf-8", timeout=60,
                            input="".join(raw.hex() + "\n" for raw, _ in NAME_FORMS))
    assert result.returncode == 0, result.stdout + result.stderr
    assert result.stdout.splitlines() == [
        "%s\t%s" % (text, raw.ljust(16, b"\0").hex().upper()) for raw, text in NAME_FORMS]


# Registers whose value moves between two reads: compared by form, not by value.
LIVE = {"VOLTAGE", "INPUTS", "TIMEINSERVICE", "INPUTVOLTAGEVALUE"}


def test_every_register_form_the_name_and_the_last_error_and_the_process_ends(program, sim):
    result = mono(program, "run", sim.address)
    assert result.returncode == 0 and result.stdout.endswith("DONE\n"), (
        result.stdout + result.stderr)
    got = dict(line.partition(" ")[::2] for line in result.stdout.splitlines())
    tool = json.loads(run_tool("read", "--json", sim.address, "TYPE", "VERSION", "WARNINGS",
                               "NBPOWERUP", "COMOPTIONS", "ETHERNETMAC", "IPADDRESS",
                               "SUBNETMASK", "TCPTIMEOUT", "MODULENAME", "RS232CONFIG",
                               "I2CSPD", "ANALOGINPUTSTHRESHOLD", "OUTPUTS").stdout)

    def words(value):
        return value.split()

    assert words(got["TYPE"]) == [str(tool["TYPE"]["type"]), str(tool["TYPE"]["model"])]
    assert words(got["VERSION"]) == [str(tool["VERSION"][k])
                                     for k in ("major", "minor", "byte0", "byte1")]
    for flags in ("WARNINGS", "COMOPTIONS", "OUTPUTS"):
        assert words(got[flags]) == [str(k) for k in tool[flags]], flags
    for number in ("NBPOWERUP", "TCPTIMEOUT", "RS232CONFIG", "I2CSPD"):
        assert got[number] == str(tool[number]), number
    assert float(got["ANALOGINPUTSTHRESHOLD"]) == tool["ANALOGINPUTSTHRESHOLD"]
    assert words(got["ETHERNETMAC"]) == [str(int(b, 16)) for b in tool["ETHERNETMAC"].split(":")]
    assert ".".join(words(got["IPADDRESS"])) == tool["IPADDRESS"] == sim.address
    assert ".".join(words(got["SUBNETMASK"])) == tool["SUBNETMASK"]
    assert got["TCPCONNECTIONSOPENED"] == "1"  # its own connection, open at the time
    assert 0 < float(got["VOLTAGE"]) < 40 and int(got["TIMEINSERVICE"]) >= 0
    assert all(0 <= int(k) < 16 for k in words(got["INPUTS"]))
    assert len(words(got["INPUTVOLTAGEVALUE"])) == 16

    # The name written from its text form comes back as the same bytes and text, which
    # the tool shows alike.
    assert got["MODULENAME"] == tool["MODULENAME"] == "Halle-\u20ac\\xff"
    assert bytes(int(b) for b in words(got["MODULENAMEBYTES"])) == (
        b"Halle-\xe2\x82\xac\xff".ljust(16, b"\0"))
    # The text copies read exactly the copied length: no tail of the longer text before.
    assert got["LASTERROR"] == ("Pointer on ethernet communication not valid. ComID = NULL"
                                "<TAB>(Brivex_Read_TYPE)")
    assert got["VERSIONDLL"] == "Brivex_DLLInterface_v2.00_021111"
    # The identification chip answers status 0 and "BRVX"; the bus has its three devices.
    assert got["I2C"] == "4711 0 66 82 86 88"
    assert got["I2CSCAN"] == "32 72 80"


def test_returning_from_main_waits_for_the_librarys_thread_on_mono_before_6_12(program, sim):
    # Why Host.Exit exists: this Mono waits at exit for every thread that has run managed
    # code, and the library's event thread lives on in its wait.
    version = re.search(r"version (\d+)\.(\d+)", subprocess.run(
        ["mono", "--version"], capture_output=True, text=True, timeout=30).stdout)
    waits = (int(version.group(1)), int(version.group(2))) < (6, 12)
    process = subprocess.Popen(["mono", program, "run", sim.address, "--return"],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        deadline = time.monotonic() + 20
        while process.poll() is None and time.monotonic() < deadline:
            time.sleep(0.1)
            if waits and time.monotonic() > deadline - 15:  # 5 s are enough to see it stay
                break
        if waits:
            assert process.poll() is None, "Mono ended after all: Host.Exit is no longer needed"
        else:
            assert process.poll() == 0
    finally:
        if process.poll() is None:
            process.kill()
        out, err = process.communicate(timeout=10)
    assert out.endswith("DONE\n"), out + err
