"""The type stubs shipped in the wheel: they match the built module and type checkers read them."""
import ast
import importlib.util
import re
import subprocess
import sys
from pathlib import Path

import pytest

import tamarind_py

ROOT = Path(__file__).resolve().parent.parent
SOURCE = ROOT / "core-py" / "tamarind_py.pyi"
ALLOWLIST = Path(__file__).resolve().parent / "stubtest_allowlist.txt"
SITE = Path(tamarind_py.__file__).parent


def run(args, cwd):
    # Run outside the source tree, so the installed packages are what is checked.
    return subprocess.run([sys.executable, *args], cwd=cwd, capture_output=True, text=True,
                          timeout=300)


def test_stubtest_passes(tmp_path):
    out = run(["-m", "mypy.stubtest", "tamarind_py", "--allowlist", str(ALLOWLIST)], tmp_path)
    assert out.returncode == 0, out.stdout + out.stderr


@pytest.mark.parametrize("installed", [
    "tamarind_py.pyi",              # beside the module, where editors look
    "tamarind_py-stubs/__init__.pyi",  # the stub-only package mypy reads
])
def test_wheel_ships_the_stub_source(installed):
    assert (SITE / installed).read_bytes() == SOURCE.read_bytes()


def test_wheel_marks_the_host_package_typed():
    spec = importlib.util.find_spec("tamarind_host")
    assert (Path(spec.origin).parent / "py.typed").is_file()


def stub_names():
    tree = ast.parse(SOURCE.read_text(encoding="utf-8"))
    registry = next(n for n in tree.body if isinstance(n, ast.ClassDef) and n.name == "Registry")
    methods = {n.name for n in registry.body if isinstance(n, ast.FunctionDef)}
    module = set()
    for n in tree.body:
        if isinstance(n, (ast.FunctionDef, ast.ClassDef)):
            checked_only = any(isinstance(d, ast.Name) and d.id == "type_check_only"
                               for d in getattr(n, "decorator_list", []))
            if not checked_only:
                module.add(n.name)
    return module, methods


def test_every_public_name_is_in_the_stub_and_every_stubbed_name_exists():
    module, methods = stub_names()
    runtime_methods = {n for n in dir(tamarind_py.Registry) if not n.startswith("_")}
    assert methods - {"__init__"} == runtime_methods
    assert module == {n for n in dir(tamarind_py) if not n.startswith("_")}


CLIENT = '''\
from typing import TYPE_CHECKING

import tamarind_py
from tamarind_host.db import connect
from tamarind_host.session import Session

if TYPE_CHECKING:
    from tamarind_py import JsonValue

reg = tamarind_py.Registry()
reg.register({"name": "Club", "fields": {"name": "string", "size": "int"}})
params: dict[str, int] = {"n": 1}
plan = reg.plan_query("Club(limit: @n) { name }", params, tamarind_py.system_context())
mode: str = plan["mode"]
out = reg.dialect_translate("sqlite", plan["commands"][0])
text: str = out["stmts"][0]["text"]
bound: list[JsonValue] = out["stmts"][0]["params"]
page: int | float = reg.plan_query_with_count("Club { name }")["pageSize"]
names: list[str] = reg.list()
internal: bool = tamarind_py.system_context()["internal"]
docs: list[dict] = Session(reg, connect()).query("Club { name }")
reg.has(1)
reg.plan_query("Club { name }", {"n": {1, 2}})
plan["modes"]
flag: str = reg.can_read("Club")
reg.plan_query_with_count("Club { name }", total="3")
tamarind_py.Registry().profile(1)
'''

# Line of CLIENT -> the error code mypy must report there; no other line may have an error.
CLIENT_ERRORS = {
    22: "arg-type",
    23: "dict-item",
    24: "typeddict-item",
    25: "assignment",
    26: "arg-type",
    27: "call-arg",
}


def test_mypy_reads_the_installed_stubs(tmp_path):
    (tmp_path / "client.py").write_text(CLIENT, encoding="utf-8")
    out = run(["-m", "mypy", "--no-error-summary", "--show-error-codes", "--cache-dir",
               str(tmp_path / ".mypy_cache"), "client.py"], tmp_path)
    found = {int(m[1]): m[2] for m in
             re.finditer(r"^client\.py:(\d+): error: .*\[([\w-]+)\]$", out.stdout, re.M)}
    assert found == CLIENT_ERRORS, out.stdout + out.stderr


def test_host_sources_type_check_against_the_stubs(tmp_path):
    host = ROOT / "python" / "tamarind_host"
    out = run(["-m", "mypy", "--follow-imports=silent", "--cache-dir",
               str(tmp_path / ".mypy_cache"),
               *(str(host / f) for f in ("cli.py", "session.py", "__main__.py"))], tmp_path)
    assert out.returncode == 0, out.stdout + out.stderr
