#!/usr/bin/env python3
"""The checks of the rule files and the dashboard fail on broken copies of the shipped files, with a
message that names the file and the rule or panel. promtool: $PROMTOOL, or the one on PATH."""

import copy
import json
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = pathlib.Path(__file__).resolve().parent
SOURCE = HERE.parent.parent
DASHBOARD = SOURCE / "monitoring" / "grafana" / "corvane-dashboard.json"
RULES_DIR = SOURCE / "monitoring" / "prometheus"
RECORDING = "corvane-recording.rules.yml"
ALERTING = "corvane-alerting.rules.yml"
RULES_TEST = "rules_test.yml"
FOREIGN_SOURCE = {"type": "prometheus", "uid": "P1809F7CD0C75ACF3"}
PROMTOOL = os.environ.get("PROMTOOL", "promtool")


def run(*command, cwd=None):
    done = subprocess.run(command, cwd=cwd, capture_output=True, text=True, check=False)
    return done.returncode, done.stdout + done.stderr


def edit(text, old, new):
    """`text` with `old`, which must be there exactly once, replaced by `new`."""
    assert text.count(old) == 1, f"expected one {old!r} in the shipped file"
    return text.replace(old, new)


class BrokenDashboard(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.path = pathlib.Path(self.dir.name) / DASHBOARD.name
        self.shipped = json.loads(DASHBOARD.read_text())

    def tearDown(self):
        self.dir.cleanup()

    def check(self, text):
        self.path.write_text(text)
        return run(sys.executable, str(HERE / "check_dashboard.py"), str(self.path))

    def test_the_shipped_dashboard_passes(self):
        status, output = run(sys.executable, str(HERE / "check_dashboard.py"), str(DASHBOARD))
        self.assertEqual(status, 0, output)

    def test_each_fault_names_the_file_and_the_panel_or_variable(self):
        def panel(dashboard, pid):
            return next(p for p in dashboard["panels"] if p["id"] == pid)

        def set_key(pid, key, value):
            def change(d):
                panel(d, pid)[key] = value
            return change

        def set_grid(pid, **grid):
            def change(d):
                panel(d, pid)["gridPos"].update(grid)
            return change

        def set_target(pid, index, key, value):
            def change(d):
                panel(d, pid)["targets"][index][key] = value
            return change

        def rename_in_expr(pid, old, new):
            def change(d):
                target = panel(d, pid)["targets"][0]
                target["expr"] = edit(target["expr"], old, new)
            return change

        def set_variable(name, key, value):
            def change(d):
                next(v for v in d["templating"]["list"] if v["name"] == name)[key] = value
            return change

        def drop_variable(name):
            def change(d):
                d["templating"]["list"] = [v for v in d["templating"]["list"] if v["name"] != name]
            return change

        cases = [
            ("duplicate panel id", set_key(2, "id", 1), 'panel 1 "Top domains by system CPU": its id is used'),
            ("overlapping panels", set_grid(2, x=8), 'panel 2 "Top domains by system CPU": gridPos overlaps panel 1'),
            ("panel wider than the grid", set_grid(3, w=25), 'panel 3 "System CPU per hypervisor": gridPos x=0'),
            ("negative position", set_grid(4, y=-1), 'panel 4 "Domains per hypervisor": gridPos'),
            ("height missing", set_grid(5, h=None), 'panel 5 "Memory per domain": gridPos needs integer'),
            ("undefined variable", rename_in_expr(6, "$host", "$hots"),
             'panel 6 "Disk throughput per domain": uses undefined variable $hots'),
            ("target on a fixed data source", set_target(5, 1, "datasource", FOREIGN_SOURCE),
             'panel 5 "Memory per domain": target B datasource'),
            ("target without data source", set_target(7, 0, "datasource", None),
             'panel 7 "Network throughput per domain": target A datasource'),
            ("panel on a fixed data source", set_key(1, "datasource", FOREIGN_SOURCE),
             'panel 1 "System CPU per domain": datasource'),
            ("unknown panel type", set_key(4, "type", "graph-old"),
             'panel 4 "Domains per hypervisor": type \'graph-old\''),
            ("variable query on a fixed data source", set_variable("vm", "datasource", FOREIGN_SOURCE),
             'variable "vm": does not query the data source'),
            ("variable using an undefined one", set_variable("vm", "definition", "label_values(x{h=~\"$hst\"}, vm)"),
             "templating: uses undefined variable $hst"),
            ("data source variable gone", drop_variable("datasource"),
             'panel 1 "System CPU per domain": uses undefined variable $datasource'),
        ]
        for name, change, expected in cases:
            with self.subTest(name):
                dashboard = copy.deepcopy(self.shipped)
                change(dashboard)
                status, output = self.check(json.dumps(dashboard))
                self.assertEqual(status, 1, output)
                self.assertIn(f"{self.path}: {expected}", output)

    def test_a_file_that_is_not_json_is_named(self):
        status, output = self.check(DASHBOARD.read_text()[:-10])
        self.assertEqual(status, 1, output)
        self.assertIn(f"{self.path}: dashboard: cannot be read", output)


class BrokenRules(unittest.TestCase):
    """Copies of the rule files and their promtool tests, laid out as in the repository."""

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        root = pathlib.Path(self.dir.name)
        self.rules = root / "monitoring" / "prometheus"
        self.tests = root / "tests" / "monitoring"
        shutil.copytree(RULES_DIR, self.rules)
        self.tests.mkdir(parents=True)
        shutil.copy(HERE / RULES_TEST, self.tests / RULES_TEST)

    def tearDown(self):
        self.dir.cleanup()

    def change(self, path, old, new):
        path.write_text(edit(path.read_text(), old, new))

    def promtool_check(self):
        return run(PROMTOOL, "check", "rules", str(self.rules / RECORDING), str(self.rules / ALERTING))

    def promtool_test(self):
        return run(PROMTOOL, "test", "rules", RULES_TEST, cwd=self.tests)

    def conventions(self):
        return run(sys.executable, str(HERE / "check_rules.py"), "--tests", str(self.tests / RULES_TEST),
                   str(self.rules / RECORDING), str(self.rules / ALERTING))

    def test_the_shipped_rules_pass_every_check(self):
        for check in (self.promtool_check, self.promtool_test, self.conventions):
            with self.subTest(check.__name__):
                status, output = check()
                self.assertEqual(status, 0, output)

    def test_promtool_check_names_the_file_and_the_rule_that_does_not_parse(self):
        self.change(self.rules / ALERTING, "expr: up{job=\"corvane\"} == 0", "expr: up{job=\"corvane\"} == ")
        status, output = self.promtool_check()
        self.assertEqual(status, 1, output)
        self.assertIn(f'{self.rules / ALERTING}: ', output)
        self.assertIn('"CorvaneDown": could not parse expression', output)

    def test_promtool_test_names_the_rule_that_computes_the_wrong_thing(self):
        cases = [
            ("CPU left in nanoseconds", RECORDING, "rate(libvirtd_cpu_usage_seconds_total[5m]) / 1e9",
             "rate(libvirtd_cpu_usage_seconds_total[5m])", 'expr: "host_vm:libvirtd_cpu_usage_seconds:rate5m'),
            ("shut-off domains not counted", RECORDING, '"libvirtd_cpu_usage_seconds_total|libvirt_domain_state"',
             '"libvirtd_cpu_usage_seconds_total"', 'expr: "instance:libvirt_domains:count"'),
            ("crash reason ignored", ALERTING, "libvirt_domain_state == 5 and libvirt_domain_state_reason == 3",
             "libvirt_domain_state == 5", "alertname: LibvirtDomainCrashed"),
            ("a user's pause alerts", ALERTING, "libvirt_domain_state_reason == 13",
             "libvirt_domain_state_reason == 1", "alertname: LibvirtDomainPausedUnexpectedly"),
            ("a host without domains alerts", ALERTING,
             "max_over_time(instance:libvirt_domains:count{job=\"corvane\"}[1d])", "up{job=\"corvane\"}",
             "alertname: CorvaneLibvirtUnreachable"),
            ("the resident set alerts", ALERTING, "libvirt_domain_memory_available_bytes -",
             "libvirt_domain_memory_rss_bytes or libvirt_domain_memory_available_bytes -",
             "alertname: LibvirtDomainMemoryNearMaximum"),
            ("a series back after corvane restarted not counted", RECORDING,
             "count_over_time(libvirt_domain_lifecycle_events_total[15m])",
             "count_over_time(libvirt_domain_lifecycle_events_total[15m] offset 1d)",
             'expr: "host_vm:libvirt_domain_lifecycle_events:increase15m"'),
            ("a failed scrape taken for a first event", RECORDING,
             "present_over_time(libvirt_domain_lifecycle_events_total[1h] offset 15m)",
             "libvirt_domain_lifecycle_events_total offset 15m",
             'expr: "host_vm:libvirt_domain_lifecycle_events:increase15m"'),
            ("a destroyed domain taken for a crash", ALERTING, 'detail=~"crashed|failed"',
             'detail=~"crashed|failed|destroyed"', "alertname: LibvirtDomainCrashEvent"),
            ("errors reported to the guest taken for a pause", ALERTING,
             'io_error_events:increase15m{action="pause"}', "io_error_events:increase15m",
             "alertname: LibvirtDomainIoErrorPauseEvent"),
            ("two reboots taken for a loop", ALERTING, ">= 5", ">= 3", "alertname: LibvirtDomainRebootLoop"),
        ]
        for name, file, old, new, expected in cases:
            with self.subTest(name):
                original = (self.rules / file).read_text()
                self.change(self.rules / file, old, new)
                status, output = self.promtool_test()
                (self.rules / file).write_text(original)
                self.assertEqual(status, 1, output)
                self.assertIn(expected, output)

    def test_conventions_and_coverage_name_the_file_and_the_rule(self):
        cases = [
            ("record name without operations", RECORDING, "- record: instance:libvirt_domains:count",
             "- record: instance_libvirt_domains_count", RECORDING,
             '"corvane.recording", rule "instance_libvirt_domains_count": recorded name is not'),
            ("alert without for", ALERTING, "for: 30m\n", "", ALERTING,
             '"corvane.alerts", rule "LibvirtDomainCpuSaturated": for: None'),
            ("alert for a few seconds", ALERTING, "for: 15m\n", "for: 30s\n", ALERTING,
             '"corvane.alerts", rule "LibvirtDomainMemoryNearMaximum": for: \'30s\''),
            ("alert without description", ALERTING, "description: >-\n            The guest",
             "runbook: >-\n            The guest", ALERTING,
             '"corvane.alerts", rule "LibvirtDomainMemoryNearMaximum": has no description annotation'),
            ("alert without severity", ALERTING, "severity: critical\n        annotations:\n          summary: domain",
             "team: ops\n        annotations:\n          summary: domain", ALERTING,
             '"corvane.alerts", rule "LibvirtDomainCrashed": severity label'),
            ("alert never fires in a test", RULES_TEST, "      - eval_time: 8m\n        alertname: CorvaneDown",
             "      - eval_time: 8m\n        alertname: CorvaneDownTypo", ALERTING,
             '"corvane.alerts", rule "CorvaneDown": no alert_rule_test in'),
            ("test of an alert that is gone", RULES_TEST, "      - eval_time: 8m\n        alertname: CorvaneDown",
             "      - eval_time: 8m\n        alertname: CorvaneDownTypo", RULES_TEST,
             'alert_rule_test of alert "CorvaneDownTypo", which no rule file defines'),
            ("recording rule never checked", RULES_TEST,
             "      - expr: host_vm:libvirt_domain_block_write_bytes:sum_rate5m",
             "      - expr: host_vm:libvirt_domain_block_write_bytes:sum_rate5m + 0", RECORDING,
             'rule "host_vm:libvirt_domain_block_write_bytes:sum_rate5m": no promql_expr_test'),
        ]
        for name, file, old, new, named_file, expected in cases:
            with self.subTest(name):
                path = (self.tests if file == RULES_TEST else self.rules) / file
                original = path.read_text()
                self.change(path, old, new)
                status, output = self.conventions()
                path.write_text(original)
                self.assertEqual(status, 1, output)
                named = (self.tests if named_file == RULES_TEST else self.rules) / named_file
                self.assertIn(f"{named}: ", output)
                self.assertIn(expected, output)


if __name__ == "__main__":
    unittest.main()
