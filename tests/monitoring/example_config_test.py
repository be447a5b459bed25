#!/usr/bin/env python3
"""The example Prometheus configuration for a fleet passes promtool check config, with the shipped rule
files and target file where it expects them, and the README quotes both example files as they are.
promtool: $PROMTOOL, or the one on PATH."""

import os
import pathlib
import shutil
import subprocess
import tempfile
import unittest

SOURCE = pathlib.Path(__file__).resolve().parent.parent.parent
KIT = SOURCE / "monitoring" / "prometheus"
CONFIG = KIT / "prometheus.example.yml"
TARGETS = KIT / "corvane-targets.example.yml"
RULES_DIR = "/etc/prometheus/rules/"
TARGETS_DIR = "/etc/prometheus/file_sd/"
PROMTOOL = os.environ.get("PROMTOOL", "promtool")


class ExampleConfiguration(unittest.TestCase):
    def test_promtool_accepts_it_with_the_rules_and_the_targets(self):
        with tempfile.TemporaryDirectory() as tmp:
            root = pathlib.Path(tmp)
            rules, targets = root / "rules", root / "file_sd"
            rules.mkdir()
            targets.mkdir()
            for rule_file in KIT.glob("corvane-*.rules.yml"):
                shutil.copy(rule_file, rules)
            shutil.copy(TARGETS, targets / "corvane-fleet.yml")
            config = CONFIG.read_text()
            self.assertIn(RULES_DIR, config)
            self.assertIn(TARGETS_DIR, config)
            moved = root / "prometheus.yml"
            moved.write_text(config.replace(RULES_DIR, f"{rules}/").replace(TARGETS_DIR, f"{targets}/"))
            done = subprocess.run([PROMTOOL, "check", "config", str(moved)], capture_output=True, text=True,
                                  check=False)
            output = done.stdout + done.stderr
            self.assertEqual(done.returncode, 0, output)
            self.assertIn("SUCCESS: 2 rule files found", output)

    def test_the_readme_quotes_both_files_as_they_are(self):
        readme = (SOURCE / "README.md").read_text()
        for example in (CONFIG, TARGETS):
            with self.subTest(example.name):
                self.assertIn(f"```yaml\n{example.read_text()}```\n", readme)


if __name__ == "__main__":
    unittest.main()
