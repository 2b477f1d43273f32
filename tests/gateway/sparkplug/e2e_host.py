"""A Sparkplug host against the node (e2e_node) on a real mosquitto on a free loopback
port: births, data, a command, a rebirth, the host going offline and back, the node
killed (its will) and restarted (bdSeq from its file), and a clean stop.

usage: e2e_host.py E2E_NODE PROTOC
"""
import importlib
import os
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
NODE, PROTOC = sys.argv[1], sys.argv[2]
STATE = "spBv1.0/STATE/host1"
WAIT = 20.0  # seconds, for any one expected message


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Host:
    """Records every message on spBv1.0/#, decoded."""

    def __init__(self, port, schema):
        self.schema = schema
        self.lock = threading.Condition()
        self.messages = []  # (topic, payload) of what the node sent
        try:
            self.client = mqtt.Client(mqtt.CallbackAPIVersion.VERSION1, client_id="e2e-host")
        except AttributeError:
            self.client = mqtt.Client(client_id="e2e-host")
        self.client.on_message = self.on_message
        self.client.connect("127.0.0.1", port, 30)
        self.client.loop_start()
        result, mid = self.client.subscribe("spBv1.0/#", 1)
        assert result == mqtt.MQTT_ERR_SUCCESS

    def on_message(self, client, userdata, message):
        if message.topic.startswith("spBv1.0/STATE/") or kind(message.topic).endswith("CMD"):
            return  # the host's own
        payload = self.schema.Payload()
        payload.ParseFromString(message.payload)
        with self.lock:
            self.messages.append((message.topic, payload))
            self.lock.notify_all()

    def wait(self, count):
        """The messages once there are `count`."""
        deadline = time.monotonic() + WAIT
        with self.lock:
            while True:
                node = list(self.messages)
                if len(node) >= count:
                    return node
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"{len(node)} of {count} messages: {node}")
                self.lock.wait(left)

    def publish(self, topic, payload, retain=False):
        self.client.publish(topic, payload, qos=1, retain=retain).wait_for_publish(WAIT)

    def command(self, topic, name, value):
        payload = self.schema.Payload()
        payload.timestamp = int(time.time() * 1000)
        metric = payload.metrics.add()
        metric.name = name
        metric.datatype = 11
        metric.boolean_value = value
        self.publish(topic, payload.SerializeToString())

    def close(self):
        self.client.loop_stop()
        self.client.disconnect()


def kind(topic):
    return topic.split("/")[2]


def bdseq(payload):
    return next(m.long_value for m in payload.metrics if m.name == "bdSeq")


class EndToEnd(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.TemporaryDirectory()
        out = self.work.name
        subprocess.run([PROTOC, "--proto_path=" + HERE, "--python_out=" + out,
                        "sparkplug_b_check.proto"], check=True, timeout=60)
        sys.path.insert(0, out)
        schema = importlib.import_module("sparkplug_b_check_pb2")
        self.port = free_port()
        conf = os.path.join(out, "mosquitto.conf")
        with open(conf, "w") as f:
            f.write(f"persistence false\nlistener {self.port} 127.0.0.1\nallow_anonymous true\n")
        self.broker = subprocess.Popen(["/usr/sbin/mosquitto", "-c", conf],
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while True:
            try:
                socket.create_connection(("127.0.0.1", self.port), 1).close()
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.05)
        self.host = Host(self.port, schema)
        self.nodes = []

    def tearDown(self):
        for node in self.nodes:
            if node.poll() is None:
                node.kill()
            node.wait(10)
        self.host.close()
        self.broker.kill()
        self.broker.wait(10)
        self.work.cleanup()

    def start_node(self):
        node = subprocess.Popen([NODE, str(self.port), self.work.name], stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, text=True)
        self.nodes.append(node)
        self.assertEqual(node.stdout.readline().strip(), "started")
        return node

    def send(self, node, line):
        node.stdin.write(line + "\n")
        node.stdin.flush()

    def test_sessions_as_a_host_sees_them(self):
        online = '{"online":true,"timestamp":%d}'
        offline = '{"online":false,"timestamp":%d}'
        self.host.publish(STATE, online % int(time.time() * 1000), retain=True)
        node = self.start_node()
        msgs = self.host.wait(2)
        self.assertEqual([kind(t) for t, _ in msgs], ["NBIRTH", "DBIRTH"])
        self.assertEqual(msgs[1][0], "spBv1.0/cell/DBIRTH/e2e-gw/press")
        first = bdseq(msgs[0][1])

        self.send(node, "data")
        msgs = self.host.wait(3)
        self.assertEqual(kind(msgs[2][0]), "DDATA")
        self.assertEqual([m.name for m in msgs[2][1].metrics], ["AI/0"])
        self.host.command("spBv1.0/cell/DCMD/e2e-gw/press", "DO/4", True)
        self.host.command("spBv1.0/cell/DCMD/e2e-gw/press", "DO/0", True)  # not commandable
        self.host.command("spBv1.0/cell/NCMD/e2e-gw", "Node Control/Rebirth", True)
        msgs = self.host.wait(6)
        # The refused DO/0 switched nothing: nothing between the read-back and the rebirth.
        self.assertEqual([kind(t) for t, _ in msgs[3:6]], ["DDATA", "NBIRTH", "DBIRTH"])
        self.assertEqual([(m.name, m.boolean_value) for m in msgs[3][1].metrics],
                         [("DO/4", True)])
        self.assertEqual(bdseq(msgs[4][1]), first)

        # The host goes away: the node dies, comes back in a new session, born only once
        # the host is back.
        self.host.publish(STATE, offline % int(time.time() * 1000), retain=True)
        msgs = self.host.wait(7)
        self.assertEqual(kind(msgs[6][0]), "NDEATH")
        self.assertEqual(bdseq(msgs[6][1]), first)
        self.host.publish(STATE, online % int(time.time() * 1000), retain=True)
        msgs = self.host.wait(9)
        self.assertEqual([kind(t) for t, _ in msgs[7:9]], ["NBIRTH", "DBIRTH"])
        second = bdseq(msgs[7][1])
        self.assertEqual(second, (first + 1) % 256)

        # Killed: the broker sends its will, with the bdSeq of the birth it pairs with.
        node.send_signal(signal.SIGKILL)
        node.wait(10)
        msgs = self.host.wait(10)
        self.assertEqual(kind(msgs[9][0]), "NDEATH")
        self.assertEqual(bdseq(msgs[9][1]), second)

        # Restarted: the bdSeq goes on from the file; a clean stop says NDEATH itself.
        node = self.start_node()
        msgs = self.host.wait(12)
        self.assertEqual([kind(t) for t, _ in msgs[10:12]], ["NBIRTH", "DBIRTH"])
        third = bdseq(msgs[10][1])
        self.assertEqual(third, (second + 1) % 256)
        self.send(node, "quit")
        self.assertEqual(node.wait(20), 0)
        msgs = self.host.wait(13)
        self.assertEqual(len(msgs), 13, msgs)
        self.assertEqual(kind(msgs[12][0]), "NDEATH")
        self.assertEqual(bdseq(msgs[12][1]), third)

        # Every message but NDEATH: seq 0 at NBIRTH, then one more each.
        last = None
        for topic, payload in msgs:
            if kind(topic) == "NDEATH":
                self.assertFalse(payload.HasField("seq"))
                last = None
            elif kind(topic) == "NBIRTH":
                self.assertEqual(payload.seq, 0, topic)
                last = 0
            else:
                self.assertIsNotNone(last, topic)
                self.assertEqual(payload.seq, (last + 1) % 256, topic)
                last = payload.seq


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
