"""Decodes what the node sent (payload_dump) with this folder's own copy of the schema,
compiled here by protoc, and checks the fields a Sparkplug host reads.

usage: decode_check.py PAYLOAD_DUMP PROTOC
"""
import importlib
import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
DUMP, PROTOC = sys.argv[1], sys.argv[2]

BOOLEAN, FLOAT, STRING, UINT32, UINT64 = 11, 9, 12, 7, 8


class DecodedPayloads(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.TemporaryDirectory()
        out = cls.work.name
        subprocess.run([PROTOC, "--proto_path=" + HERE, "--python_out=" + out,
                        "sparkplug_b_check.proto"], check=True, timeout=60)
        sys.path.insert(0, out)
        schema = importlib.import_module("sparkplug_b_check_pb2")
        dump_dir = os.path.join(out, "dump")
        os.mkdir(dump_dir)
        subprocess.run([DUMP, dump_dir], check=True, timeout=60)
        cls.messages = []
        for name in sorted(os.listdir(dump_dir)):
            if not name.endswith(".bin"):
                continue
            payload = schema.Payload()
            with open(os.path.join(dump_dir, name), "rb") as f:
                payload.ParseFromString(f.read())
            cls.messages.append((name[:-4], payload))

    @classmethod
    def tearDownClass(cls):
        cls.work.cleanup()

    def kinds(self):
        return [name for name, _ in self.messages]

    def get(self, kind):
        return next(p for name, p in self.messages if name.endswith(kind))

    def test_messages_in_order(self):
        self.assertEqual(self.kinds(), ["00-NBIRTH", "01-DBIRTH-press", "02-DDATA-press",
                                        "03-DDEATH-press", "04-NDEATH", "will"])

    def test_seq_and_timestamps(self):
        seqs = [p.seq for name, p in self.messages if not name.endswith(("NDEATH", "will"))]
        self.assertEqual(seqs, [0, 1, 2, 3])
        for name, p in self.messages:
            self.assertEqual(p.timestamp, 1700000000123, name)
            if name.endswith("NDEATH") or name == "will":
                self.assertFalse(p.HasField("seq"), name)

    def test_bdseq_pairs_birth_will_and_death(self):
        values = []
        for kind in ("NBIRTH", "NDEATH", "will"):
            metric = next(m for m in self.get(kind).metrics if m.name == "bdSeq")
            self.assertEqual(metric.datatype, UINT64)
            self.assertEqual(metric.WhichOneof("value"), "long_value")
            values.append(metric.long_value)
        self.assertEqual(len(set(values)), 1, values)

    def test_node_birth_metrics(self):
        metrics = {m.name: m for m in self.get("NBIRTH").metrics}
        self.assertEqual(metrics["Node Control/Rebirth"].datatype, BOOLEAN)
        self.assertFalse(metrics["Node Control/Rebirth"].boolean_value)
        self.assertEqual(metrics["Gateway/Version"].string_value, "9.8.7")
        self.assertEqual(metrics["Gateway/Modules"].datatype, UINT32)
        self.assertEqual(metrics["Gateway/Modules"].int_value, 1)

    def test_device_birth(self):
        birth = self.get("DBIRTH-press")
        metrics = {m.name: m for m in birth.metrics}
        expected = ([f"DI/{n}" for n in range(16)] + [f"DO/{n}" for n in range(16)] +
                    [f"AI/{n}" for n in range(16)] + ["Status/Reason"])
        self.assertEqual([m.name for m in birth.metrics], expected)
        aliases = [m.alias for m in birth.metrics] + [m.alias for m in self.get("NBIRTH").metrics]
        self.assertEqual(len(set(aliases)), len(aliases))
        self.assertTrue(metrics["DI/0"].boolean_value)
        self.assertFalse(metrics["DI/1"].boolean_value)
        self.assertTrue(metrics["DO/15"].boolean_value)
        self.assertEqual(metrics["AI/3"].datatype, FLOAT)
        self.assertAlmostEqual(metrics["AI/3"].float_value, 2.5)
        props = metrics["DI/0"].properties
        self.assertEqual(list(props.keys), ["name"])
        self.assertEqual(props.values[0].string_value, "door")
        self.assertEqual(props.values[0].type, STRING)
        reason = metrics["Status/Reason"]
        self.assertEqual(reason.string_value, "online")
        identity = dict(zip(reason.properties.keys,
                            (v.string_value for v in reason.properties.values)))
        self.assertEqual(identity, {"type": "BX-16", "firmware": "2.4",
                                    "mac": "00:11:22:33:44:55"})

    def test_data_by_alias_only(self):
        by_alias = {m.alias: m.name for m in self.get("DBIRTH-press").metrics}
        data = self.get("DDATA-press")
        self.assertEqual([by_alias[m.alias] for m in data.metrics], ["AI/3", "DI/1"])
        for m in data.metrics:
            self.assertFalse(m.HasField("name"))
        self.assertAlmostEqual(data.metrics[0].float_value, 7.25)
        self.assertTrue(data.metrics[1].boolean_value)

    def test_device_death_is_empty(self):
        self.assertEqual(len(self.get("DDEATH-press").metrics), 0)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
