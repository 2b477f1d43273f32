"""How long the gateway's Sparkplug node takes to be born again with N modules: brivex-gateway
with a [sparkplug] table on a mosquitto of its own (a free loopback port), N simulated modules
(one brivex-sim) polled every 100 ms, a host that asks for a rebirth (NCMD) once every module
is born and times the NBIRTH and the N-th DBIRTH after it. Each round is one request.

usage: sparkplug_rebirth.py GATEWAY SIMULATOR PROTOC [N] [ROUNDS]
"""
import os
import random
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

import paho.mqtt.client as mqtt

HERE = os.path.dirname(os.path.abspath(__file__))
SCHEMA = os.path.join(HERE, "..", "tests", "gateway", "sparkplug")
GATEWAY, SIMULATOR, PROTOC = sys.argv[1], sys.argv[2], sys.argv[3]
N = int(sys.argv[4]) if len(sys.argv) > 4 else 1000
ROUNDS = int(sys.argv[5]) if len(sys.argv) > 5 else 3
LIMIT = 120.0  # seconds for any one wait


def until(what, check):
    deadline = time.monotonic() + LIMIT
    while not check():
        if time.monotonic() > deadline:
            sys.exit("timed out waiting for " + what)
        time.sleep(0.01)


def main():
    work = tempfile.mkdtemp()
    subprocess.run([PROTOC, "--proto_path=" + SCHEMA, "--python_out=" + work,
                    "sparkplug_b_check.proto"], check=True, timeout=60)
    sys.path.insert(0, work)
    import sparkplug_b_check_pb2 as schema

    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    conf = os.path.join(work, "mosquitto.conf")
    with open(conf, "w") as f:
        f.write(f"listener {port} 127.0.0.1\nallow_anonymous true\npersistence false\n"
                "max_queued_messages 0\n")
    net = f"127.{random.randint(1, 254)}.0"
    children = []
    try:
        children.append(subprocess.Popen(["/usr/sbin/mosquitto", "-c", conf],
                                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        sim_log = open(os.path.join(work, "sim.log"), "w")
        children.append(subprocess.Popen([SIMULATOR, "--address", net + ".1", "--count", str(N),
                                          "--threads", "8"], stdout=sim_log,
                                         stderr=subprocess.STDOUT))
        base = int(net.split(".")[1]) << 16
        modules = ""
        for n in range(N):
            a = base + n + 1
            modules += (f'[[module]]\nname = "m{n}"\naddress = "127.{a >> 16 & 255}.'
                        f'{a >> 8 & 255}.{a & 255}"\nperiod_ms = 100\n')
        config = os.path.join(work, "gateway.toml")
        with open(config, "w") as f:
            f.write(f'[mqtt]\nurl = "mqtt://127.0.0.1:{port}"\nclient_id = "rebirth"\n'
                    f'prefix = "rb"\n\n[sparkplug]\ngroup_id = "bench"\n'
                    f'state_file = "{work}/bdseq"\n\n' + modules)

        lock = threading.Lock()
        births = []  # (monotonic time, kind)
        try:
            client = mqtt.Client(mqtt.CallbackAPIVersion.VERSION1, client_id="rebirth-host")
        except AttributeError:  # paho before 2.0
            client = mqtt.Client(client_id="rebirth-host")

        def on_message(c, u, message):
            kind = message.topic.split("/")[2]
            if kind in ("NBIRTH", "DBIRTH"):
                with lock:
                    births.append((time.monotonic(), kind))

        client.on_message = on_message
        def broker_up():
            try:
                socket.create_connection(("127.0.0.1", port), 1).close()
                return True
            except OSError:
                return False

        until("the broker", broker_up)
        client.connect("127.0.0.1", port, 30)
        client.subscribe("spBv1.0/bench/+/rebirth/#", 0)
        client.loop_start()
        until("the simulator", lambda: open(os.path.join(work, "sim.log")).read().count("ready")
              >= N)
        gw_log = open(os.path.join(work, "gateway.log"), "w")
        children.append(subprocess.Popen([GATEWAY, "--config", config], stdout=gw_log,
                                         stderr=subprocess.STDOUT))

        def dbirths_since(start):
            with lock:
                return sum(1 for t, k in births[start:] if k == "DBIRTH")

        # Every module online and born (identities known too: their re-births done).
        until("every module's birth", lambda: dbirths_since(0) >= 2 * N)
        time.sleep(3)
        payload = schema.Payload()
        metric = payload.metrics.add()
        metric.name = "Node Control/Rebirth"
        metric.datatype = 11
        metric.boolean_value = True
        results = []
        for _ in range(ROUNDS):
            with lock:
                start = len(births)
            payload.timestamp = int(time.time() * 1000)
            sent = time.monotonic()
            client.publish("spBv1.0/bench/NCMD/rebirth", payload.SerializeToString(), qos=1)
            until("the rebirth", lambda: dbirths_since(start) >= N)
            with lock:
                got = births[start:]
            nbirth = next(t for t, k in got if k == "NBIRTH") - sent
            last = [t for t, k in got if k == "DBIRTH"][N - 1] - sent
            results.append((nbirth, last))
            print(f"rebirth: NBIRTH after {nbirth * 1000:.1f} ms, {N} DBIRTH after "
                  f"{last * 1000:.1f} ms", flush=True)
            time.sleep(2)
        print(f"median of {ROUNDS}: NBIRTH {statistics.median(r[0] for r in results) * 1000:.1f}"
              f" ms, all {N} DBIRTH {statistics.median(r[1] for r in results) * 1000:.1f} ms")
        client.loop_stop()
        client.disconnect()
    finally:
        for child in reversed(children):
            child.terminate()
            try:
                child.wait(20)
            except subprocess.TimeoutExpired:
                child.kill()
                child.wait(10)


if __name__ == "__main__":
    main()
