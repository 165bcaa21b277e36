"""Runs the MongoDB-style plans of the cases on mingo, in one Node process for the whole run.

The host protocol is followed exactly: a two-phase plan runs phase one, its `_id`s replace the
phase-one placeholder in phase two, and `restore_sort_order` puts phase two back in order.
"""
import json
import os
import shutil
import subprocess
from pathlib import Path

from tamarind_host.session import fill_phase1_ids

ORACLE_DIR = Path(__file__).parent / "oracle"
MINGO_VERSION = "7.2.7"


class OracleUnavailable(Exception):
    """Node, npm or the pinned mingo cannot be had here."""


def _installed_version():
    manifest = ORACLE_DIR / "node_modules" / "mingo" / "package.json"
    if not manifest.exists():
        return None
    return json.loads(manifest.read_text())["version"]


def ensure_installed():
    """The node executable, after making sure the pinned mingo is installed."""
    node = shutil.which("node")
    if node is None:
        raise OracleUnavailable("node is not installed")
    if _installed_version() != MINGO_VERSION:
        npm = shutil.which("npm")
        if npm is None:
            raise OracleUnavailable("npm is not installed")
        done = subprocess.run([npm, "ci", "--no-audit", "--no-fund"], cwd=ORACLE_DIR,
                              capture_output=True, text=True)
        if done.returncode != 0:
            raise OracleUnavailable(f"npm ci failed: {done.stderr.strip()}")
    version = _installed_version()
    if version != MINGO_VERSION:
        raise OracleUnavailable(f"mingo {version} is installed, the suite pins {MINGO_VERSION}")
    return node


class Oracle:
    def __init__(self, node):
        self._proc = subprocess.Popen([node, str(ORACLE_DIR / "run.js")], cwd=ORACLE_DIR,
                                      stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                      text=True, encoding="utf-8", env=dict(os.environ))

    def _ask(self, request):
        self._proc.stdin.write(json.dumps(request, ensure_ascii=False) + "\n")
        self._proc.stdin.flush()
        line = self._proc.stdout.readline()
        if not line:
            raise RuntimeError(f"the oracle process ended (exit {self._proc.wait()})")
        reply = json.loads(line)
        if "fatal" in reply:
            raise RuntimeError(f"the oracle refused a request: {reply['fatal']}")
        return reply

    def load(self, collections):
        self._ask({"collections": collections})

    def run(self, commands):
        return self._ask({"commands": commands})["results"] if commands else []

    def close(self):
        self._proc.stdin.close()
        self._proc.wait(timeout=30)


def _count_command(command):
    # mingo has no countDocuments: a find over the same filter, counted here.
    return {"kind": "find", "collection": command["collection"], "filter": command["filter"],
            "projection": {"_id": 1}}


def run_cases(oracle, planned):
    """Oracle outcomes by case id: {"docs": [...]} (plus "total" for paging) or {"error": ...}.

    `planned` maps a case id to (registry, plan); a plan with a "countCommand" is a paging plan.
    """
    first = []  # (case id, what, command)
    for cid, (_, plan) in planned.items():
        first.append((cid, "main", plan["commands"][0]))
        if "countCommand" in plan:
            first.append((cid, "count", _count_command(plan["countCommand"])))
    answers = oracle.run([command for _, _, command in first])

    outcomes = {cid: {} for cid in planned}
    second = []
    for (cid, what, _), answer in zip(first, answers):
        out = outcomes[cid]
        if "error" in answer:
            out.setdefault("error", f"{what}: {answer['error']}")
        elif what == "count":
            out["total"] = len(answer["docs"])
        elif planned[cid][1]["mode"] == "two_phase":
            ids = [doc.get("_id") for doc in answer["docs"]]
            out["ids"] = ids
            if ids:
                second.append((cid, fill_phase1_ids(planned[cid][1]["commands"][1], ids)))
            else:
                out["docs"] = []
        else:
            out["docs"] = answer["docs"]

    for (cid, _), answer in zip(second, oracle.run([command for _, command in second])):
        out = outcomes[cid]
        if "error" in answer:
            out.setdefault("error", f"phase 2: {answer['error']}")
            continue
        registry, plan = planned[cid]
        out["docs"] = registry.restore_sort_order(answer["docs"], out["ids"], plan["sort"])["items"]
    for out in outcomes.values():
        out.pop("ids", None)
        if "error" in out:
            out.pop("docs", None)
    return outcomes
