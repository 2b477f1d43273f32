"""asyncio: awaitable requests and asynchronous polling on the same connections."""

import asyncio

import pytest

import brivex


def run(coroutine):
    return asyncio.run(asyncio.wait_for(coroutine, 60))


def test_async_read_write_command(sim):
    async def session():
        async with brivex.aconnect(sim.address) as m:
            await m.write(OUTPUTS=[1, 2], TCPTIMEOUT=20)
            await m.command("save-user")
            await m.write(TCPTIMEOUT=21)
            await m.command("restore-user")
            return await m.read("OUTPUTS", "TCPTIMEOUT", "IPADDRESS")

    assert run(session()) == {"OUTPUTS": [1, 2], "TCPTIMEOUT": 20, "IPADDRESS": sim.address}


def test_concurrent_awaits_on_one_connection_queue_up(sim):
    async def session():
        async with brivex.aconnect(sim.address) as m:
            return await asyncio.gather(*(m.read("TCPTIMEOUT", "I2CSPD") for _ in range(20)),
                                        m.i2c(0x20, write=b"\x00", read=4))

    *reads, i2c = run(session())
    assert reads == [{"TCPTIMEOUT": 60, "I2CSPD": 99}] * 20
    assert i2c == (0, b"BRVX")


def test_async_poll_in_order_and_leaving_the_loop(sim):
    async def session():
        m = await brivex.aconnect(sim.address)
        try:
            stamps = [s async for s, v in m.apoll(["INPUTS", "VOLTAGE"], period_ms=10, count=20)]
            n = 0
            async for stamp, values in m.apoll("INPUTS", period_ms=10):
                n += 1
                if n == 3:
                    break
            # The loop left by break stopped polling: a new poll may start at once.
            async with m.apoll("VOLTAGE", period_ms=10, count=2) as polled:
                voltages = [v["VOLTAGE"] async for _, v in polled]
            return stamps, voltages, await m.read("TCPTIMEOUT")
        finally:
            await m.close()

    stamps, voltages, read = run(session())
    assert len(stamps) == 20 and stamps == sorted(stamps)
    assert len(voltages) == 2
    assert read == {"TCPTIMEOUT": 60}


def test_async_errors(sim, start_sim):
    mute = start_sim("--no-reply")

    async def session():
        async with brivex.aconnect(mute.address, timeout=0.3) as m:
            with pytest.raises(brivex.Error, match="no reply"):
                await m.read("TCPTIMEOUT")
        async with brivex.aconnect(sim.address) as m:
            with pytest.raises(brivex.Error) as caught:
                await m.i2c(0x50, read=1, ask_id=70000)
            assert caught.value.library_text == "AskID value not valid.\t(Brivex_ReadWriteI2C)"
        with pytest.raises(brivex.Error) as caught:
            await brivex.aconnect("192.168.16.256")
        assert caught.value.library_text == (
            "Address IP not valid\t(Brivex_OpenConnection_MAINPORT)")

    run(session())
