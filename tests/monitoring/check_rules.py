#!/usr/bin/env python3
"""Checks Prometheus rule files for what promtool lets through, and that promtool tests cover them.

    check_rules.py --tests RULES_TEST.yml RULES.yml...

promtool checks that rules parse and tests that they compute what their tests expect. This checks the
house conventions and the tests' reach: recording rules named level:metric:operations; alerts with a
for: of at least a minute, a severity label and summary and description annotations; every recording
rule checked by a promql_expr_test with at least one sample, every alert by an alert_rule_test where it
fires and one where it stays silent, and no test for an alert that does not exist.

Each problem is printed as "<file>: group "<group>", rule "<name>": <what>"; the exit status is 1 when
there is any.
"""

import argparse
import re
import sys

import yaml

RECORD_NAME = re.compile(r"[a-zA-Z_][a-zA-Z0-9_]*:[a-zA-Z_][a-zA-Z0-9_]*:[a-zA-Z0-9_]+")
SEVERITIES = {"info", "warning", "critical"}
DURATION = re.compile(r"(?:(\d+)d)?(?:(\d+)h)?(?:(\d+)m)?(?:(\d+)s)?")
DURATION_SECONDS = (86400, 3600, 60, 1)


def seconds(duration):
    match = DURATION.fullmatch(str(duration))
    if not match or not any(match.groups()):
        return None
    return sum(int(part or 0) * unit for part, unit in zip(match.groups(), DURATION_SECONDS))


def load(path):
    with open(path, encoding="utf-8") as file:
        return yaml.safe_load(file)


class Coverage:
    """What a promtool test file exercises."""

    def __init__(self, tests):
        self.checked_exprs = []
        self.firing = set()
        self.silent = set()
        for group in tests.get("tests") or []:
            for case in group.get("promql_expr_test") or []:
                if case.get("exp_samples"):
                    self.checked_exprs.append(str(case.get("expr", "")))
            for case in group.get("alert_rule_test") or []:
                (self.firing if case.get("exp_alerts") else self.silent).add(case.get("alertname"))

    def records(self, name):
        # The recorded series itself, maybe with a selector: not an expression that merely uses it.
        return any(re.fullmatch(re.escape(name) + r"\s*(\{.*\})?\s*", expr) for expr in self.checked_exprs)


class Checker:
    def __init__(self, coverage, tests_path):
        self.coverage = coverage
        self.tests_path = tests_path
        self.problems = []
        self.alerts = set()

    def check_file(self, path):
        try:
            content = load(path)
        except (OSError, yaml.YAMLError) as error:
            self.problems.append(f"{path}: cannot be read: {error}")
            return
        groups = content.get("groups") if isinstance(content, dict) else None
        if not isinstance(groups, list) or not groups:
            self.problems.append(f"{path}: has no rule groups")
            return
        for group in groups:
            for rule in group.get("rules") or []:
                where = f'{path}: group "{group.get("name")}", rule "{rule.get("record") or rule.get("alert")}"'
                if "record" in rule:
                    self.check_record(where, rule)
                else:
                    self.check_alert(where, rule)

    def check_record(self, where, rule):
        name = rule["record"]
        if not RECORD_NAME.fullmatch(str(name)):
            self.problems.append(f"{where}: recorded name is not level:metric:operations")
        if not self.coverage.records(name):
            self.problems.append(f"{where}: no promql_expr_test in {self.tests_path} checks a sample of it")

    def check_alert(self, where, rule):
        name = rule.get("alert")
        self.alerts.add(name)
        wait = seconds(rule.get("for", ""))
        if wait is None or wait < 60:
            self.problems.append(f"{where}: for: {rule.get('for')!r} is not a duration of a minute or more")
        if (rule.get("labels") or {}).get("severity") not in SEVERITIES:
            self.problems.append(f"{where}: severity label is not one of {sorted(SEVERITIES)}")
        annotations = rule.get("annotations") or {}
        for key in ("summary", "description"):
            if not str(annotations.get(key, "")).strip():
                self.problems.append(f"{where}: has no {key} annotation")
        if name not in self.coverage.firing:
            self.problems.append(f"{where}: no alert_rule_test in {self.tests_path} where it fires")
        if name not in self.coverage.silent:
            self.problems.append(f"{where}: no alert_rule_test in {self.tests_path} where it stays silent")

    def check_tests_name_alerts(self):
        for name in sorted((self.coverage.firing | self.coverage.silent) - self.alerts, key=str):
            self.problems.append(f'{self.tests_path}: alert_rule_test of alert "{name}", which no rule file defines')


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--tests", required=True, help="the promtool test file of these rules")
    parser.add_argument("rule_files", nargs="+")
    args = parser.parse_args(argv)
    try:
        coverage = Coverage(load(args.tests) or {})
    except (OSError, yaml.YAMLError) as error:
        print(f"{args.tests}: cannot be read: {error}")
        return 1
    checker = Checker(coverage, args.tests)
    for path in args.rule_files:
        checker.check_file(path)
    checker.check_tests_name_alerts()
    for problem in checker.problems:
        print(problem)
    if not checker.problems:
        print(f"rules OK: {', '.join(args.rule_files)}")
    return 1 if checker.problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
