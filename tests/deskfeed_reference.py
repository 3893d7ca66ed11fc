"""Plain-Python encoders that write the IDE message texts.

They are the yardstick for the compiled encoders of
``korvane.pytest_korvane.deskfeed``: the tests compare texts with them and the
benchmarks time against them.
"""

import json

import pytest


class ReferenceCollectionEncoder(json.JSONEncoder):
    @staticmethod
    def _get_type_name(obj):
        return obj.__class__.__name__

    def default(self, o):
        if isinstance(o, pytest.Session):
            return "Root"
        if isinstance(o, (pytest.Function, pytest.Class)):
            parent = o.parent
        elif hasattr(pytest, "Instance") and isinstance(o, pytest.Instance):
            parent = o.parent.parent
        elif type(o) in (pytest.Module, pytest.Package, getattr(pytest, "Dir", None)):
            parent = o.parent
        else:
            return None
        node = {}
        node["__class__"] = self._get_type_name(o)
        node["nodeid"] = o.nodeid
        node["fspath"] = o.fspath.strpath
        node["name"] = o.name
        node["parent"] = parent
        return node


class ReferenceReportEncoder(json.JSONEncoder):
    @staticmethod
    def _get_type_name(obj):
        return obj.__class__.__name__

    def default(self, o):
        report = {}
        report["__class__"] = self._get_type_name(o)
        report["nodeid"] = o.nodeid
        report["fspath"] = o.fspath
        report["duration"] = o.duration
        report["failed"] = o.failed
        report["report_text"] = o.longreprtext
        report["passed"] = o.passed
        report["skipped"] = o.skipped
        report["caplog"] = o.caplog
        report["capstdout"] = o.capstdout
        report["capstderr"] = o.capstderr
        report["when"] = o.when
        return report
