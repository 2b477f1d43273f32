#!/usr/bin/env python3
"""The MQTT bridge a user would write with the Python package instead of running the
gateway, run by gateway_bench as the gateway's comparison.

One thread per module polls INPUTS, WARNINGS and the analog inputs asked for every period
and publishes each reply: the analog values at every reply, the digital inputs on change.
`<prefix>/<module>/do/<n>/set` (ON/OFF) reads the outputs, writes the new value, reads it
back and publishes `do/<n>` and a result. One paho client for all, its network thread
started with loop_start, QoS 1 and retained like the gateway.

    python_bridge.py --port 1883 --prefix plant --modules FILE [--period-ms 100] [--analog 0]

FILE holds one "name address" per line. Prints "ready <count>" once every module has
answered its first poll, and runs until SIGTERM or SIGINT.
"""

import argparse
import concurrent.futures
import json
import signal
import sys
import threading
import time

import brivex
import paho.mqtt.client as mqtt

# A command that finds a poll of its module in flight waits for that answer, then goes.
BUSY = "before receive data of the last call"
COMMAND_PATIENCE_S = 4.0


class ModuleBridge:
    def __init__(self, bridge, name, address):
        self.bridge = bridge
        self.name = name
        self.address = address
        self.base = "%s/%s/" % (bridge.prefix, name)
        self.module = None
        self.connected = threading.Event()
        self.command_lock = threading.Lock()

    def publish(self, subtopic, payload, retain=True):
        self.bridge.client.publish(self.base + subtopic, payload, qos=1, retain=retain)

    def run(self):
        bridge = self.bridge
        try:
            self.module = brivex.connect(self.address, reconnect=True)
        except brivex.Error as failure:
            print("python_bridge: %s: %s" % (self.name, failure), file=sys.stderr)
            self.publish("status", "error")
            bridge.answered(self)
            return
        self.connected.set()
        self.publish("status", "online")
        registers = ["INPUTS", "WARNINGS"] + ["INPUTVOLTAGEVALUE[%d]" % k for k in bridge.analog]
        inputs = None
        first = True
        try:
            for _, values in self.module.poll(registers, period_ms=bridge.period_ms):
                if bridge.stop.is_set():
                    break
                now = set(values["INPUTS"])
                for n in range(16):
                    if inputs is None or (n in now) != (n in inputs):
                        self.publish("di/%d" % n, "ON" if n in now else "OFF")
                inputs = now
                for k in bridge.analog:
                    self.publish("ai/%d" % k, "%.3f" % values["INPUTVOLTAGEVALUE[%d]" % k])
                if first:
                    first = False
                    bridge.answered(self)
        except brivex.Error as failure:
            print("python_bridge: %s: %s" % (self.name, failure), file=sys.stderr)
        finally:
            if first:
                bridge.answered(self)

    def exchange(self, call, *args, **values):
        deadline = time.monotonic() + COMMAND_PATIENCE_S
        while True:
            try:
                return call(*args, **values)
            except brivex.Error as failure:
                if BUSY not in str(failure) or time.monotonic() > deadline:
                    raise
                time.sleep(0.005)

    def command(self, output, payload):
        if payload not in ("ON", "OFF"):
            self.publish("result", json.dumps({"ok": False, "error": "ON or OFF"}), False)
            return
        if not self.connected.is_set():
            self.publish("result", json.dumps({"ok": False, "error": "not connected"}), False)
            return
        try:
            with self.command_lock:
                outputs = set(self.exchange(self.module.read, "OUTPUTS")["OUTPUTS"])
                if payload == "ON":
                    outputs.add(output)
                else:
                    outputs.discard(output)
                self.exchange(self.module.write, OUTPUTS=sorted(outputs))
                back = set(self.exchange(self.module.read, "OUTPUTS")["OUTPUTS"])
            self.publish("do/%d" % output, "ON" if output in back else "OFF")
            ok = (output in back) == (payload == "ON")
            self.publish("result", json.dumps({"ok": ok}), False)
        except brivex.Error as failure:
            self.publish("result", json.dumps({"ok": False, "error": str(failure)}), False)


class Bridge:
    def __init__(self, args, modules):
        self.prefix = args.prefix
        self.period_ms = args.period_ms
        self.analog = args.analog
        self.stop = threading.Event()
        self.modules = {name: ModuleBridge(self, name, address) for name, address in modules}
        self.pending = len(self.modules)
        self.lock = threading.Lock()
        self.all_answered = threading.Event()
        if not self.modules:
            self.all_answered.set()
        # Commands block on the module; paho's network thread must not.
        self.commands = concurrent.futures.ThreadPoolExecutor(max_workers=8)
        self.client = mqtt.Client(client_id="python-bridge-%s" % args.prefix)
        self.client.on_connect = self.on_connect
        self.client.on_message = self.on_message
        self.client.connect("127.0.0.1", args.port, keepalive=30)

    def answered(self, _module):
        with self.lock:
            self.pending -= 1
            if self.pending == 0:
                self.all_answered.set()

    def on_connect(self, client, _userdata, _flags, _rc):
        client.subscribe(self.prefix + "/+/do/+/set", qos=1)

    def on_message(self, _client, _userdata, message):
        if message.retain:
            return
        parts = message.topic.split("/")
        if len(parts) != 5 or parts[2] != "do" or not parts[3].isdigit():
            return
        module = self.modules.get(parts[1])
        output = int(parts[3])
        if module is None or output > 15:
            return
        self.commands.submit(module.command, output, message.payload.decode(errors="replace"))


def main():
    parser = argparse.ArgumentParser(description="a plain MQTT bridge over the brivex package")
    parser.add_argument("--port", type=int, required=True, help="the broker's port on 127.0.0.1")
    parser.add_argument("--prefix", required=True)
    parser.add_argument("--modules", required=True, help='a file of "name address" lines')
    parser.add_argument("--period-ms", type=int, default=100)
    parser.add_argument("--analog", type=int, nargs="*", default=[0],
                        help="the analog inputs polled and published")
    args = parser.parse_args()
    with open(args.modules) as listing:
        modules = [tuple(line.split()) for line in listing if line.strip()]

    bridge = Bridge(args, modules)
    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGINT, lambda *_: stop.set())
    bridge.client.loop_start()
    threads = [threading.Thread(target=m.run, daemon=True) for m in bridge.modules.values()]
    for thread in threads:
        thread.start()
    # Bounded: a module that never answers is reported by its thread within its timeout.
    if bridge.all_answered.wait(60 + 0.05 * len(threads)):
        print("ready %d" % len(threads), flush=True)
    while not stop.wait(0.5):
        pass
    bridge.stop.set()
    deadline = time.monotonic() + 5
    for thread in threads:
        thread.join(max(0.0, deadline - time.monotonic()))
    bridge.commands.shutdown(wait=False, cancel_futures=True)
    for module in bridge.modules.values():
        if module.module is not None:
            module.module.close()
    bridge.client.loop_stop()
    bridge.client.disconnect()
    return 0


if __name__ == "__main__":
    sys.exit(main())
