"""The I2C bus against the simulated devices, and the RS-232 bridge in echo mode."""

import pytest

import brivex


@pytest.mark.parametrize("address,write,read,expected", [
    (0x20, b"\x00", 4, (0, b"BRVX")),             # identification chip
    (0x33, b"", 3, (1, b"\xff\xff\xff")),          # no device there
    (0x50, b"\x10", 0, (0, b"")),                  # EEPROM: set the pointer, read nothing
])
def test_i2c_transactions(sim, address, write, read, expected):
    with brivex.connect(sim.address) as m:
        assert m.i2c(address, write=write, read=read, ask_id=7) == expected


def test_i2c_eeprom_round_trip_and_scan(sim):
    with brivex.connect(sim.address) as m:
        status, _ = m.i2c(0x50, write=b"\x20" + b"lab!", read=0)
        assert status == 0
        assert m.i2c(0x50, write=b"\x20", read=4, ask_id=65535) == (0, b"lab!")
        assert m.i2c_scan() == [0x20, 0x48, 0x50]


def test_rs232_echo(sim):
    with brivex.rs232(sim.address) as line:
        assert line.write(b"1234\n") == 5
        assert line.read(5) == b"1234\n"
        block = bytes(range(256)) * 40  # several TCP readings on the way back
        line.write(block)
        assert line.read(len(block)) == block
        assert line.read(timeout=0.05) == b""
        with pytest.raises(brivex.Error, match="takes bytes"):
            line.write("text")
    with pytest.raises(brivex.Error, match="closed"):
        line.write(b"x")
