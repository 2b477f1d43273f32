"""The brivex-gateway program with a [sparkplug] table, as a Sparkplug host sees it, on a
real mosquitto on a free loopback port and simulated modules (brivex-sim, one process
each, so that one can be lost). One run goes through a module lost and back, commands, a
reload (a module added, one removed, one changed), a rebirth request, a broker restart,
the gateway killed and restarted, and a clean stop; then every message heard is checked
against the rules a host relies on (check_sessions).

The payloads are decoded with this folder's own copy of the schema, compiled by protoc.

usage: gateway_host.py GATEWAY SIMULATOR PROTOC
"""
import importlib
import os
import random
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import paho.mqtt.client as mqtt

HERE = os.path.dirname(os.path.abspath(__file__))
GATEWAY, SIMULATOR, PROTOC = sys.argv[1], sys.argv[2], sys.argv[3]
WAIT = 25.0  # seconds, for any one expected message
PREFIX = "spt"
NODE = "spBv1.0/cell/%s/spgw"
BOOLEAN = 11


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def kind(topic):
    return topic.split("/")[2]


def device(topic):
    parts = topic.split("/")
    return parts[4] if len(parts) > 4 else None


def metric(payload, name):
    return next(m for m in payload.metrics if m.name == name)


def until(what, check, seconds=WAIT):
    deadline = time.monotonic() + seconds
    while not check():
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.05)


class Host:
    """Every Sparkplug message the node sent, decoded, and the plain do/<n> topics. The
    session is persistent, so that nothing is missed across a broker restart."""

    def __init__(self, port, schema):
        self.schema = schema
        self.lock = threading.Lock()
        self.messages = []  # (topic, payload), in arrival order
        self.plain = {}  # topic: latest payload
        try:
            self.client = mqtt.Client(mqtt.CallbackAPIVersion.VERSION1, client_id="sp-host",
                                      clean_session=False)
        except AttributeError:
            self.client = mqtt.Client(client_id="sp-host", clean_session=False)
        self.client.reconnect_delay_set(1, 1)
        self.client.on_message = self.on_message
        self.client.on_connect = self.on_connect
        self.connected = threading.Event()
        self.client.connect("127.0.0.1", port, 30)
        self.client.loop_start()
        until("the host's connection", self.connected.is_set)

    def on_connect(self, client, userdata, flags, rc):
        client.subscribe([("spBv1.0/#", 1), (PREFIX + "/+/do/+", 1)])
        self.connected.set()

    def on_message(self, client, userdata, message):
        if message.topic.startswith(PREFIX + "/"):
            with self.lock:
                self.plain[message.topic] = message.payload.decode()
            return
        if message.topic.startswith("spBv1.0/STATE/") or kind(message.topic).endswith("CMD"):
            return  # a host's own
        payload = self.schema.Payload()
        payload.ParseFromString(message.payload)
        with self.lock:
            self.messages.append((message.topic, payload))

    def count(self):
        with self.lock:
            return len(self.messages)

    def wait_for(self, topic, start, test=lambda p: True):
        """The first message on `topic` from index `start` on that passes `test`."""
        found = []

        def seen():
            with self.lock:
                found[:] = [(n, p) for n, (t, p) in enumerate(self.messages)
                            if n >= start and t == topic and test(p)][:1]
            return bool(found)

        until(topic, seen)
        return found[0]

    def since(self, start):
        with self.lock:
            return list(self.messages[start:])

    def plain_value(self, topic):
        with self.lock:
            return self.plain.get(topic)

    def command(self, topic, name, value):
        payload = self.schema.Payload()
        payload.timestamp = int(time.time() * 1000)
        m = payload.metrics.add()
        m.name = name
        m.datatype = BOOLEAN
        m.boolean_value = value
        self.client.publish(topic, payload.SerializeToString(), qos=1).wait_for_publish(WAIT)

    def close(self):
        self.client.loop_stop()
        self.client.disconnect()


def module_toml(name, address, di0_name, commandable="[4, 5]"):
    return (f'[[module]]\nname = "{name}"\naddress = "{address}"\nperiod_ms = 50\n'
            f'commandable_outputs = {commandable}\n'
            f'[module.names]\ndi = {{ 0 = "{di0_name}" }}\ndo = {{ 4 = "lamp" }}\n\n')


class GatewayAsSparkplugNode(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.TemporaryDirectory()
        out = self.work.name
        subprocess.run([PROTOC, "--proto_path=" + HERE, "--python_out=" + out,
                        "sparkplug_b_check.proto"], check=True, timeout=60)
        sys.path.insert(0, out)
        schema = importlib.import_module("sparkplug_b_check_pb2")
        self.port = free_port()
        self.broker_conf = os.path.join(out, "mosquitto.conf")
        # Persistent, QoS 0 queued too: the host's session outlives a broker restart. The
        # broker, started as root, writes its database as the user it switches to.
        store = os.path.join(out, "broker")
        os.mkdir(store)
        os.chmod(out, 0o711)
        os.chmod(store, 0o777)
        with open(self.broker_conf, "w") as f:
            f.write(f"listener {self.port} 127.0.0.1\nallow_anonymous true\n"
                    f"persistence true\npersistence_location {store}/\n"
                    "queue_qos0_messages true\nmax_queued_messages 100000\n")
        self.processes = []
        self.broker = self.start_broker()
        self.host = Host(self.port, schema)
        self.net = f"127.{random.randint(1, 254)}.{random.randint(1, 254)}"
        self.state = os.path.join(out, "state")
        os.mkdir(self.state)
        self.config = os.path.join(out, "gateway.toml")

    def tearDown(self):
        for process in self.processes:
            if process.poll() is None:
                process.kill()
            process.wait(10)
        self.host.close()
        self.work.cleanup()

    def spawn(self, args, log, env=None):
        with open(os.path.join(self.work.name, log), "ab") as out:
            process = subprocess.Popen(args, stdout=out, stderr=subprocess.STDOUT,
                                       stdin=subprocess.DEVNULL, env=env)
        self.processes.append(process)
        return process

    def start_broker(self):
        broker = self.spawn(["/usr/sbin/mosquitto", "-c", self.broker_conf], "mosquitto.log")

        def up():
            try:
                socket.create_connection(("127.0.0.1", self.port), 1).close()
                return True
            except OSError:
                return False

        until("the broker", up, 10)
        return broker

    def start_module(self, n):
        log = os.path.join(self.work.name, f"sim{n}.log")
        sim = self.spawn([SIMULATOR, "--address", f"{self.net}.{n}", "--outputs-to-inputs",
                          "--mac", f"00:50:C2:00:00:0{n}"], f"sim{n}.log")

        def ready():
            with open(log) as f:
                return "ready" in f.read()

        until("simulator " + str(n), ready, 10)
        return sim

    def stop(self, process, sig=signal.SIGTERM):
        process.send_signal(sig)
        return process.wait(20)

    def write_config(self, modules):
        with open(self.config, "w") as f:
            f.write(f'[mqtt]\nurl = "mqtt://127.0.0.1:{self.port}"\nclient_id = "spgw"\n'
                    f'prefix = "{PREFIX}"\n\n[sparkplug]\ngroup_id = "cell"\naliases = true\n\n'
                    + modules)

    def start_gateway(self):
        env = dict(os.environ, STATE_DIRECTORY=self.state)
        return self.spawn([GATEWAY, "--config", self.config], "gateway.log", env)

    def switched_on(self, start, name, alias):
        """Whether a DDATA of `name` from `start` on says the metric `alias` went true."""
        return any(m.alias == alias and m.boolean_value
                   for t, p in self.host.since(start) if t == NODE % "DDATA" + "/" + name
                   for m in p.metrics)

    def births(self, start, devices):
        """Waits for an NBIRTH from `start` on and the given devices' births after it."""
        n, birth = self.host.wait_for(NODE % "NBIRTH", start)
        for name in devices:
            self.host.wait_for(NODE % "DBIRTH" + "/" + name, n)
        return n, metric(birth, "bdSeq").long_value

    def test_a_run_as_a_host_sees_it(self):
        try:
            self.run_through()
        except AssertionError:
            for name in sorted(os.listdir(self.work.name)):
                if name.endswith(".log"):
                    with open(os.path.join(self.work.name, name), errors="replace") as f:
                        print(f"--- {name}\n" + "".join(f.readlines()[-30:]), file=sys.stderr)
            print("--- heard: " + " ".join(f"{kind(t)}:{device(t)}:{p.seq}"
                                          for t, p in self.host.since(0)), file=sys.stderr)
            raise

    def run_through(self):
        press = f"{self.net}.1"
        sims = {1: self.start_module(1), 2: self.start_module(2)}
        self.write_config(module_toml("press", press, "door") +
                          module_toml("lathe", f"{self.net}.2", "belt"))
        gateway = self.start_gateway()
        n, first = self.births(0, ["press", "lathe"])
        _, birth = self.host.wait_for(NODE % "DBIRTH" + "/press", n)
        alias = {m.name: m.alias for m in birth.metrics}
        with open(os.path.join(self.work.name, "gateway.log")) as f:
            self.assertIn("bdSeq in " + self.state + "/sparkplug-bdseq", f.read())
        self.assertTrue(os.path.exists(os.path.join(self.state, "sparkplug-bdseq")))

        # Commands: a commandable output switched and read back, on the plain topic too; one
        # not commandable switches nothing.
        at = self.host.count()
        dcmd = NODE % "DCMD" + "/press"
        self.host.command(dcmd, "DO/0", True)
        self.host.command(dcmd, "DO/4", True)
        self.host.wait_for(NODE % "DDATA" + "/press", at, lambda p: any(
            m.alias == alias["DO/4"] and m.boolean_value for m in p.metrics))
        until("plain do/4 ON", lambda: self.host.plain_value(PREFIX + "/press/do/4") == "ON")
        self.assertEqual(self.host.plain_value(PREFIX + "/press/do/0"), "OFF")
        self.assertFalse(self.switched_on(at, "press", alias["DO/0"]))

        # A module lost and back; a command for it while it is away is not kept for later.
        at = self.host.count()
        self.stop(sims[2])
        self.host.wait_for(NODE % "DDEATH" + "/lathe", at)
        self.host.command(NODE % "DCMD" + "/lathe", "DO/5", True)
        sims[2] = self.start_module(2)
        n, birth = self.host.wait_for(NODE % "DBIRTH" + "/lathe", at)
        self.assertFalse(metric(birth, "DO/5").boolean_value)
        lathe = {m.name: m.alias for m in birth.metrics}
        # Commands run in order: one sent now is done after any that was kept.
        self.host.command(NODE % "DCMD" + "/lathe", "DO/4", True)
        self.host.wait_for(NODE % "DDATA" + "/lathe", n, lambda p: any(
            m.alias == lathe["DO/4"] and m.boolean_value for m in p.metrics))
        until("plain do/4 ON", lambda: self.host.plain_value(PREFIX + "/lathe/do/4") == "ON")
        self.assertEqual(self.host.plain_value(PREFIX + "/lathe/do/5"), "OFF")
        self.assertFalse(self.switched_on(at, "lathe", lathe["DO/5"]))

        # A reload: press changed (a channel renamed), lathe removed, drill added.
        sims[3] = self.start_module(3)
        self.write_config(module_toml("press", press, "door2") +
                          module_toml("drill", f"{self.net}.3", "chuck"))
        at = self.host.count()
        gateway.send_signal(signal.SIGHUP)
        self.host.wait_for(NODE % "DDEATH" + "/lathe", at)
        n, _ = self.host.wait_for(NODE % "DDEATH" + "/press", at)
        _, birth = self.host.wait_for(NODE % "DBIRTH" + "/press", n)
        self.assertEqual(metric(birth, "DI/0").properties.values[0].string_value, "door2")
        self.host.wait_for(NODE % "DBIRTH" + "/drill", at)

        # A rebirth request: the same session (bdSeq) born again, with every device online.
        at = self.host.count()
        self.host.command(NODE % "NCMD", "Node Control/Rebirth", True)
        _, again = self.births(at, ["press", "drill"])
        self.assertEqual(again, first)

        # The broker restarted: a new session, its bdSeq the next one.
        at = self.host.count()
        self.stop(self.broker)
        self.broker = self.start_broker()
        _, second = self.births(at, ["press", "drill"])
        self.assertEqual(second, (first + 1) % 256)

        # Killed: the broker sends the will, with the bdSeq of the session it ends; started
        # again, the bdSeq goes on from the file.
        at = self.host.count()
        self.stop(gateway, signal.SIGKILL)
        _, will = self.host.wait_for(NODE % "NDEATH", at)
        self.assertEqual(metric(will, "bdSeq").long_value, second)
        gateway = self.start_gateway()
        _, third = self.births(at, ["press", "drill"])
        self.assertEqual(third, (second + 1) % 256)

        # A clean stop says NDEATH itself.
        at = self.host.count()
        self.assertEqual(self.stop(gateway), 0)
        _, death = self.host.wait_for(NODE % "NDEATH", at)
        self.assertEqual(metric(death, "bdSeq").long_value, third)

        self.check_sessions(self.host.since(0))

    def check_sessions(self, messages):
        """Births before data, deaths matched to births by bdSeq, seq without gap or repeat
        within a session, every DDATA metric announced (named and aliased) in its DBIRTH."""
        bdseq = None  # of the session in progress; None: no NBIRTH yet or it died
        ended = None  # of the session the last NDEATH ended
        seq = None
        born = {}  # device: the aliases its DBIRTH announced
        kinds = []
        for topic, payload in messages:
            k = kinds.append(kind(topic)) or kind(topic)
            where = f"{k} {device(topic)} (message {len(kinds) - 1})"
            if k == "NDEATH":
                self.assertFalse(payload.HasField("seq"), where)
                value = metric(payload, "bdSeq").long_value
                if bdseq is None:
                    # Only the same death again: a will the broker had in flight to the host
                    # when it stopped is delivered once more after its restart (QoS 1).
                    self.assertEqual(value, ended, where)
                else:
                    self.assertEqual(value, bdseq, where)
                ended, bdseq, seq, born = value, None, None, {}
                continue
            if k == "NBIRTH":
                value = metric(payload, "bdSeq").long_value
                # A rebirth keeps the session's bdSeq; a new session (after a death or a
                # broker restart) takes the next one.
                if bdseq is not None:
                    self.assertIn(value, (bdseq, (bdseq + 1) % 256), where)
                bdseq, seq, born = value, 0, {}
                self.assertEqual(payload.seq, 0, where)
                continue
            self.assertIsNotNone(bdseq, where + " outside a session")
            self.assertEqual(payload.seq, (seq + 1) % 256, where)
            seq = payload.seq
            name = device(topic)
            if k == "DBIRTH":
                for m in payload.metrics:
                    self.assertTrue(m.name and m.HasField("alias"), where + " " + m.name)
                born[name] = {m.alias for m in payload.metrics}
            elif k == "DDEATH":
                self.assertIn(name, born, where)
                del born[name]
            elif k == "DDATA":
                self.assertIn(name, born, where)
                for m in payload.metrics:
                    self.assertIn(m.alias, born[name], where)
        # The run as a whole: every kind seen, and the one clean stop at the end.
        for k in ("NBIRTH", "DBIRTH", "DDATA", "DDEATH", "NDEATH"):
            self.assertIn(k, kinds)
        self.assertEqual(kinds[-1], "NDEATH")


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
