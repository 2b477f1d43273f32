"""Loading the library: the records' layout against the C header, and clear failures."""

import ctypes
import json
import os
import subprocess

import pytest

import brivex
from conftest import fresh_python, required_path


def test_record_layout_matches_the_c_header():
    dump = json.loads(subprocess.run([required_path("BRIVEX_LAYOUT")], capture_output=True,
                                     text=True, check=True, timeout=30).stdout)
    for record in (brivex.RegisterImage, brivex.ModuleDescription):
        expected = dump[record.__name__]
        assert ctypes.sizeof(record) == expected["size"]
        mine = {name: (getattr(record, name).offset, getattr(record, name).size)
                for name, _ in record._fields_}
        assert mine == {name: tuple(place) for name, place in expected["fields"].items()}


def test_version_and_last_error():
    assert brivex.version() == "Brivex_DLLInterface_v2.00_021111"
    assert isinstance(brivex.last_error(), str)


@pytest.mark.parametrize("library", ["/nonexistent/libBrivex_DLLInterface.so.2", "/etc/hostname"])
def test_import_without_the_library_fails_clearly(library):
    env = dict(os.environ, BRIVEX_LIBRARY=library)
    result = fresh_python("import brivex", env)
    assert result.returncode != 0
    last = result.stderr.strip().splitlines()[-1]
    assert last.startswith("ImportError: brivex: cannot load libBrivex_DLLInterface.so.2")
    assert library in last and "BRIVEX_LIBRARY" in last
