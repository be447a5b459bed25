#!/usr/bin/env python3
"""Checks Grafana dashboards for what Grafana rejects on import or silently breaks on.

    check_dashboard.py DASHBOARD.json...

Each problem is printed as "<file>: panel <id> "<title>": <what>" (or names the variable or the
dashboard); the exit status is 1 when there is any.
"""

import json
import re
import sys

GRID_COLUMNS = 24
# Dashboards older than this still carry data sources as names, not {type, uid} references.
MIN_SCHEMA_VERSION = 36
DATASOURCE_VARIABLE = "datasource"
DATASOURCE_REF = {"type": "prometheus", "uid": "${" + DATASOURCE_VARIABLE + "}"}
# Core panel types; any other type shows "Panel plugin not found" unless a plugin is installed.
PANEL_TYPES = {
    "barchart", "bargauge", "gauge", "heatmap", "histogram", "logs", "piechart", "row", "stat",
    "state-timeline", "status-history", "table", "text", "timeseries",
}
# Variables Grafana defines itself.
BUILTIN_VARIABLES = {
    "__all", "__dashboard", "__from", "__interval", "__interval_ms", "__name", "__org", "__range",
    "__range_ms", "__range_s", "__rate_interval", "__rate_interval_ms", "__timeFilter", "__to", "__user",
    "timeFilter",
}
# $name, ${name}, ${name:format} and the deprecated [[name]].
VARIABLE_USE = re.compile(r"\$\{(\w+)(?::[^}]*)?\}|\$(\w+)|\[\[(\w+)(?::[^\]]*)?\]\]")


def strings_in(value):
    """Every string anywhere inside a JSON value, keys excluded."""
    if isinstance(value, str):
        yield value
    elif isinstance(value, dict):
        for item in value.values():
            yield from strings_in(item)
    elif isinstance(value, list):
        for item in value:
            yield from strings_in(item)


def variables_used(value):
    for text in strings_in(value):
        for match in VARIABLE_USE.finditer(text):
            yield next(name for name in match.groups() if name)


def all_panels(dashboard):
    """Panels at the top level and inside collapsed rows, in order."""
    for panel in dashboard.get("panels", []):
        yield panel
        yield from panel.get("panels", []) if isinstance(panel, dict) else []


def is_int(value):
    return isinstance(value, int) and not isinstance(value, bool)


class Checker:
    def __init__(self, path):
        self.path = path
        self.problems = []

    def problem(self, where, what):
        self.problems.append(f"{self.path}: {where}: {what}")

    def check(self, dashboard):
        if not isinstance(dashboard, dict):
            self.problem("dashboard", "is not a JSON object")
            return
        self.check_dashboard(dashboard)
        defined = self.check_variables(dashboard)
        panels = list(all_panels(dashboard))
        self.check_panel_ids(panels)
        self.check_grid(dashboard)
        for panel in panels:
            self.check_panel(panel, defined)
        for name in sorted(set(variables_used(dashboard.get("templating", {}))) - defined):
            self.problem("templating", f"uses undefined variable ${name}")

    def check_dashboard(self, dashboard):
        for key in ("uid", "title"):
            if not isinstance(dashboard.get(key), str) or not dashboard[key]:
                self.problem("dashboard", f"has no {key}")
        version = dashboard.get("schemaVersion")
        if not is_int(version) or version < MIN_SCHEMA_VERSION:
            self.problem("dashboard", f"schemaVersion {version!r} is older than {MIN_SCHEMA_VERSION}")
        if not isinstance(dashboard.get("panels"), list) or not dashboard["panels"]:
            self.problem("dashboard", "has no panels")

    def check_variables(self, dashboard):
        """Checks the templating list; returns the names it defines, built-ins included."""
        variables = dashboard.get("templating", {}).get("list", [])
        names = set()
        for variable in variables:
            name = variable.get("name")
            where = f'variable "{name}"'
            if not isinstance(name, str) or not re.fullmatch(r"\w+", name):
                self.problem(where, "has no valid name")
                continue
            if name in names:
                self.problem(where, "is defined twice")
            names.add(name)
            if variable.get("type") == "query" and variable.get("datasource") != DATASOURCE_REF:
                self.problem(where, f"does not query the data source ${{{DATASOURCE_VARIABLE}}}")
        source = next((v for v in variables if v.get("name") == DATASOURCE_VARIABLE), None)
        if source is None or source.get("type") != "datasource" or source.get("query") != "prometheus":
            self.problem(f'variable "{DATASOURCE_VARIABLE}"',
                         "is missing or not a data source variable of type prometheus")
        return names | BUILTIN_VARIABLES

    def check_panel_ids(self, panels):
        seen = set()
        for panel in panels:
            pid = panel.get("id")
            if not is_int(pid) or pid < 1:
                self.problem(f'panel "{panel.get("title")}"', f"has no positive integer id: {pid!r}")
            elif pid in seen:
                self.problem(self.name(panel), "its id is used by another panel too")
            seen.add(pid)

    def check_grid(self, dashboard):
        """Positions of the top-level panels: inside the 24 columns, and no two overlapping."""
        placed = []
        for panel in dashboard.get("panels", []):
            grid = panel.get("gridPos")
            keys = ("x", "y", "w", "h")
            if not isinstance(grid, dict) or not all(is_int(grid.get(k)) for k in keys):
                self.problem(self.name(panel), f"gridPos needs integer x, y, w and h: {grid!r}")
                continue
            x, y, w, h = (grid[k] for k in keys)
            if x < 0 or y < 0 or w < 1 or h < 1 or x + w > GRID_COLUMNS:
                self.problem(self.name(panel),
                             f"gridPos x={x} y={y} w={w} h={h} is outside the {GRID_COLUMNS} columns")
                continue
            for other, (ox, oy, ow, oh) in placed:
                if x < ox + ow and ox < x + w and y < oy + oh and oy < y + h:
                    self.problem(self.name(panel), f"gridPos overlaps {self.name(other)}")
            placed.append((panel, (x, y, w, h)))

    def check_panel(self, panel, defined):
        where = self.name(panel)
        if panel.get("type") not in PANEL_TYPES:
            self.problem(where, f"type {panel.get('type')!r} is not a core panel type")
        for name in sorted(set(variables_used(panel)) - defined):
            self.problem(where, f"uses undefined variable ${name}")
        if panel.get("type") in ("row", "text"):
            return
        if panel.get("datasource") != DATASOURCE_REF:
            self.problem(where, f"datasource is {panel.get('datasource')!r}, not {DATASOURCE_REF}")
        targets = panel.get("targets")
        if not isinstance(targets, list) or not targets:
            self.problem(where, "has no targets")
            return
        ref_ids = set()
        for target in targets:
            ref = target.get("refId")
            if ref in ref_ids or not ref:
                self.problem(where, f"target refId {ref!r} is missing or used twice")
            ref_ids.add(ref)
            if target.get("datasource") != DATASOURCE_REF:
                self.problem(where, f"target {ref} datasource is {target.get('datasource')!r}, "
                                    f"not {DATASOURCE_REF}")
            if not isinstance(target.get("expr"), str) or not target["expr"].strip():
                self.problem(where, f"target {ref} has no expr")

    @staticmethod
    def name(panel):
        return f'panel {panel.get("id")} "{panel.get("title")}"'


def check_file(path):
    checker = Checker(path)
    try:
        with open(path, encoding="utf-8") as file:
            dashboard = json.load(file)
    except (OSError, ValueError) as error:
        return [f"{path}: dashboard: cannot be read: {error}"]
    checker.check(dashboard)
    return checker.problems


def main(paths):
    if not paths:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    problems = [problem for path in paths for problem in check_file(path)]
    for problem in problems:
        print(problem)
    if not problems:
        print(f"dashboards OK: {', '.join(paths)}")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
