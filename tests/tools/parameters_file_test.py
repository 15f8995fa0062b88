"""The file of open-parameter values that cycles --parameters reads and a
board's probe will write: it round-trips, and every fault in it is named."""
import hashlib
import json
import os
import tempfile
import unittest

from kestralon.errors import UserError
from kestralon.model import parameters_file
from kestralon.model import timing_parameters


class RoundTripTest(unittest.TestCase):
    def test_written_values_read_back_and_set_the_settings(self):
        values = {"thrash_hysteresis": "private", "taken_branch_bubble": 1,
                  "dual_issue_data_pairs": True}
        source = {"description": "probe kernels on a board", "board": "tms570", "runs": 3}
        with tempfile.TemporaryDirectory() as scratch:
            path = os.path.join(scratch, "parameters.json")
            parameters_file.write(path, values, source)
            read = parameters_file.read(path)
            with open(path, "rb") as f:
                digest = hashlib.sha256(f.read()).hexdigest()
            with open(path) as f:
                raw = json.load(f)
        self.assertEqual((read.values, read.source, read.sha256), (values, source, digest))
        self.assertEqual(raw["schema_version"], parameters_file.SCHEMA_VERSION)
        # Written in the parameters' own order.
        self.assertEqual(list(raw["parameters"]), ["taken_branch_bubble", "dual_issue_data_pairs",
                                                   "thrash_hysteresis"])
        settings = read.settings(timing_parameters.Settings(dual_issue=False))
        self.assertEqual((settings.thrash_hysteresis, settings.taken_branch_bubble,
                          settings.dual_issue_data_pairs, settings.dual_issue),
                         ("private", 1, True, False))
        self.assertEqual(settings.it_cycles, timing_parameters.BY_NAME["it_cycles"].default)
        self.assertEqual(read.record(), {"path": path, "sha256": digest})
        self.assertEqual(parameters_file.record_of(None), "defaults")


class OpenValuesTest(unittest.TestCase):
    def test_a_file_leaves_open_only_what_its_measurements_could_not_tell(self):
        every = {p.name: p.values for p in timing_parameters.PARAMETERS}
        cases = [  # values, the source's word on each, values left, settled
            # A file written by hand settles what it names.
            ({"taken_branch_bubble": 2}, None, {"taken_branch_bubble": (2,)},
             ["taken_branch_bubble"]),
            # The probe's: a value it could not tell from others keeps them.
            ({"taken_branch_bubble": 0, "index_hash": "gshare"},
             {"taken_branch_bubble": {"value": 0, "determined": True, "cannot_tell_from": []},
              "index_hash": {"value": "gshare", "determined": False,
                             "cannot_tell_from": ["history"]}},
             {"taken_branch_bubble": (0,), "index_hash": ("gshare", "history")},
             ["taken_branch_bubble"]),
            # One it leaves at the default, unnamed in the values, is told of
            # in the source; a value no parameter takes is none of them.
            ({}, {"vfp_divide_blocks": {"value": "divides", "determined": False,
                                        "cannot_tell_from": ["vfp", "sideways"]},
                  "it_cycles": {"value": 1, "determined": True}},
             {"it_cycles": (1,), "vfp_divide_blocks": ("divides", "vfp")}, ["it_cycles"]),
        ]
        for values, told, left, settled in cases:
            with self.subTest(values=values, told=told):
                source = {"parameters": told} if told is not None else {}
                used = parameters_file.ParametersFile("p.json", "0" * 64, values, source)
                self.assertEqual(used.open_values(), left)
                self.assertEqual(used.settled(), settled)
                # What the range is taken over: those values, and every value
                # of the parameters the file leaves alone.
                base = used.settings(timing_parameters.Settings())
                tried = {(name, value) for name, value, _ in
                         timing_parameters.variations(base, used.open_values())}
                wanted = {(name, value) for name, values in dict(every, **left).items()
                          for value in values if value != getattr(base, name)}
                self.assertEqual(tried, wanted)
                for corner in (timing_parameters.CHEAPEST, timing_parameters.DEAREST):
                    cornered = timing_parameters.corner(base, corner, used.open_values())
                    for name in settled:
                        self.assertEqual(getattr(cornered, name), getattr(base, name))


# A file as ./kestralon probe wrote it before cp15_read_cycles, veneer_branch
# and vfp_divide_blocks were open parameters: every parameter it knew.
BEFORE_THE_LAST_THREE = """{
  "schema_version": 1,
  "parameters": {
    "taken_branch_bubble": 1,
    "it_cycles": 0,
    "history_bits": 8,
    "index_hash": "history",
    "history_all_branches": false,
    "dual_issue_data_pairs": true,
    "pair_at_branch_target": false,
    "dual_issue_multi_cycle_first": false,
    "thrash_hysteresis": "hold",
    "multiple_base_latency": "forwarded",
    "pc_write_cycles": 9
  },
  "source": {"description": "probe kernels on a board, the core's cycle counter"}
}
"""


class OlderFileTest(unittest.TestCase):
    def test_a_file_without_the_newer_parameters_gives_them_their_defaults(self):
        with tempfile.TemporaryDirectory() as scratch:
            path = os.path.join(scratch, "parameters.json")
            with open(path, "w") as f:
                f.write(BEFORE_THE_LAST_THREE)
            settings = parameters_file.read(path).settings(timing_parameters.Settings())
        self.assertEqual((settings.taken_branch_bubble, settings.it_cycles,
                          settings.dual_issue_data_pairs, settings.multiple_base_latency),
                         (1, 0, True, "forwarded"))
        self.assertEqual((settings.cp15_read_cycles, settings.veneer_branch,
                          settings.vfp_divide_blocks), (9, "unpredicted", "divides"))


class FaultTest(unittest.TestCase):
    def test_each_fault_is_one_line_naming_the_file(self):
        good = {"schema_version": 1, "parameters": {"it_cycles": 0},
                "source": {"description": "hand"}}
        cases = [
            ("not JSON", "{", "is not JSON"),
            ("nested past any sense", "[" * 100000 + "]" * 100000, "is not JSON"),
            ("not an object", [], "holds no object"),
            ("other version", dict(good, schema_version=2), "schema_version is 2, not 1"),
            ("no parameters", {"schema_version": 1, "source": {"description": "x"}},
             "no 'parameters' object"),
            ("unknown name", dict(good, parameters={"bubble": 1}),
             "name 'bubble', not an open parameter"),
            ("value not among its values", dict(good, parameters={"it_cycles": 3}),
             "it_cycles is 3, not one of its values (0, 1)"),
            ("true for a number", dict(good, parameters={"it_cycles": True}),
             "it_cycles is true, not one of its values"),
            ("no source", {"schema_version": 1, "parameters": {}}, "needs a 'description'"),
        ]
        with tempfile.TemporaryDirectory() as scratch:
            path = os.path.join(scratch, "p.json")
            for what, content, message in cases:
                with self.subTest(what):
                    with open(path, "w") as f:
                        f.write(content if isinstance(content, str) else json.dumps(content))
                    with self.assertRaises(UserError) as caught:
                        parameters_file.read(path)
                    self.assertIn(message, str(caught.exception))
                    self.assertIn(path, str(caught.exception))
                    self.assertEqual(len(str(caught.exception).splitlines()), 1)
            pipe = os.path.join(scratch, "pipe.json")
            os.mkfifo(pipe)
            for what, unreadable in (("missing", os.path.join(scratch, "missing.json")),
                                     ("a pipe, never waited on", pipe), ("a folder", scratch)):
                with self.subTest(what), self.assertRaises(UserError) as caught:
                    parameters_file.read(unreadable)
                self.assertIn("cannot read the parameters file", str(caught.exception))

    def test_the_writer_refuses_what_the_reader_would(self):
        with self.assertRaises(ValueError):
            parameters_file.document({"it_cycles": 2}, {"description": "x"})
        with self.assertRaises(ValueError):
            parameters_file.document({"it_cycles": 1}, {})


if __name__ == "__main__":
    unittest.main()
