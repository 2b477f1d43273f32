"""asyncio over the same connections: the library's callbacks hand their results to the
loop with call_soon_threadsafe; the blocking open and close run in the loop's executor."""

from __future__ import annotations

import asyncio
from typing import Any, Callable, Dict, Generator, Iterable, List, Optional, Tuple, Union

from ._connection import Module, Request, Values, _Poller
from ._library import RegisterImage


def _threadsafe(loop: asyncio.AbstractEventLoop, action: Callable[[], None]) -> Callable[[], None]:
    def notify() -> None:
        try:
            loop.call_soon_threadsafe(action)
        except RuntimeError:
            pass  # the loop is closed: nobody waits any more

    return notify


class AsyncModule:
    """A main-port connection for asyncio; open it with :func:`brivex.aconnect`. One request
    at a time per connection: concurrent awaits queue up."""

    def __init__(self, module: Module) -> None:
        self.module = module
        self._lock = asyncio.Lock()

    @property
    def address(self) -> str:
        return self.module.address

    async def _exchange(self, request: Request) -> Dict[str, Any]:
        loop = asyncio.get_running_loop()
        answered = loop.create_future()

        def resolve() -> None:
            if not answered.done():
                answered.set_result(None)

        async with self._lock:
            collector = self.module._begin(request, _threadsafe(loop, resolve))
            try:
                await asyncio.wait_for(answered, self.module.timeout)
            except asyncio.TimeoutError:
                raise self.module._timeout_error(self.module._missing(collector)) from None
            finally:
                self.module._end(collector)
            return self.module._finish(collector)

    async def read(self, *registers: str) -> Values:
        """As :meth:`Module.read`."""
        return dict(await self._exchange(self.module._read_request(registers)))

    async def write(self, **values: Any) -> None:
        """As :meth:`Module.write`."""
        await self._exchange(self.module._write_request(values))

    async def command(self, name: str) -> None:
        """As :meth:`Module.command`."""
        await self._exchange(self.module._command_request(name))

    async def i2c(self, address: int, write: bytes = b"", read: int = 0,
                  ask_id: int = 0) -> Tuple[Optional[int], bytes]:
        """As :meth:`Module.i2c`."""
        found = await self._exchange(self.module._i2c_request(address, write, read, ask_id))
        return found["status"], found["data"]

    async def i2c_scan(self) -> List[int]:
        """As :meth:`Module.i2c_scan`."""
        return list((await self._exchange(self.module._scan_request()))["devices"])

    def apoll(self, registers: Union[str, Iterable[str]], period_ms: int = 100,
              count: Optional[int] = None) -> "AsyncPoll":
        """As :meth:`Module.poll`, for ``async for``; call it inside the running loop."""
        return AsyncPoll(self.module, registers, period_ms, count)

    async def close(self) -> None:
        """Closes the connection (in the executor: the close waits for the library's
        threads)."""
        await asyncio.get_running_loop().run_in_executor(None, self.module.close)

    async def __aenter__(self) -> "AsyncModule":
        return self

    async def __aexit__(self, *exc: Any) -> None:
        await self.close()


class AsyncPoll:
    """The asynchronous iterator of :meth:`AsyncModule.apoll`; also an async context
    manager. Polling stops after ``count`` answers, when the loop is left, or at close()."""

    def __init__(self, module: Module, registers: Union[str, Iterable[str]], period_ms: int,
                 count: Optional[int]) -> None:
        self._module = module
        self._count = count
        self._given = 0
        self._arrived = asyncio.Event()
        loop = asyncio.get_running_loop()
        self._poller: Optional[_Poller] = None
        self._poller = module._start_poll(registers, period_ms,
                                          _threadsafe(loop, self._arrived.set))

    def __aiter__(self) -> "AsyncPoll":
        return self

    async def __anext__(self) -> Tuple[float, Values]:
        poller = self._poller
        if poller is None or (self._count is not None and self._given >= self._count):
            self.close()
            raise StopAsyncIteration
        try:
            while True:
                self._arrived.clear()
                item = self._module._next_polled(poller)
                if item is not None:
                    self._given += 1
                    return item
                try:
                    await asyncio.wait_for(self._arrived.wait(),
                                           self._module.timeout + poller.patience)
                except asyncio.TimeoutError:
                    raise self._module._timeout_error([r.key for r in poller.refs]) from None
        except BaseException:
            self.close()
            raise

    def close(self) -> None:
        """Stops the polling; the connection stays open. Quick: it does not wait for the
        module."""
        poller, self._poller = self._poller, None
        if poller is not None:
            self._module._stop_poll(poller)

    async def __aenter__(self) -> "AsyncPoll":
        return self

    async def __aexit__(self, *exc: Any) -> None:
        self.close()

    def __del__(self) -> None:
        # A loop left by break drops the iterator: polling stops here, at once.
        try:
            self.close()
        except BaseException:
            pass


class _Opening:
    """What :func:`aconnect` returns: await it, or use it with ``async with``."""

    def __init__(self, address: str, timeout: float, options: Dict[str, Any]) -> None:
        self._address = address
        self._timeout = timeout
        self._options = options
        self._module: Optional[AsyncModule] = None

    async def _open(self) -> AsyncModule:
        loop = asyncio.get_running_loop()
        module = await loop.run_in_executor(
            None, lambda: Module(self._address, self._timeout, **self._options))
        return AsyncModule(module)

    def __await__(self) -> Generator[Any, None, AsyncModule]:
        return self._open().__await__()

    async def __aenter__(self) -> AsyncModule:
        self._module = await self._open()
        return self._module

    async def __aexit__(self, *exc: Any) -> None:
        if self._module is not None:
            await self._module.close()


def aconnect(address: str, timeout: float = 5.0, *,
             on_event: Optional[Callable[[int], None]] = None,
             on_data: Optional[Callable[[RegisterImage], None]] = None) -> _Opening:
    """As :func:`brivex.connect`, for asyncio: ``async with brivex.aconnect(address) as m:``
    (or ``m = await brivex.aconnect(address)``). The opening, which waits for the module,
    runs in the loop's executor."""
    return _Opening(address, timeout, {"on_event": on_event, "on_data": on_data})


__all__ = ["AsyncModule", "AsyncPoll", "aconnect"]
