"""The growth charts bench/run.py --plot draws: sizes read from operation names, series matched
across sizes, and the slope that tells linear growth from worse."""
import importlib.util
from pathlib import Path

import pytest

_SPEC = importlib.util.spec_from_file_location(
    "bench_plot", Path(__file__).resolve().parent.parent / "bench" / "plot.py")
plot = importlib.util.module_from_spec(_SPEC)
_SPEC.loader.exec_module(plot)


@pytest.mark.parametrize("name, series, size", [
    ("J restore 1M flat tuples", "J restore {n} flat tuples", 1_000_000),
    ("F relation page, 100k children", "F relation page, {n} children", 100_000),
    ("I plan 2000 fields", "I plan {n} fields", 2000),
    ("H $in 10k ids, translate+run", "H $in {n} ids, translate+run", 10_000),
    ("E road on SQLite (1k roots)", "E road on SQLite ({n} roots)", 1000),
    ("K prepare_query 10k, 2 fns", "K prepare_query {n}, 2 fns", 10_000),
    ("Q scan 2.5k rows", "Q scan {n} rows", 2500),
    ("B translate mysql", "B translate mysql", None),
    ("U utf8 text", "U utf8 text", None),
    ("A json.loads", "A json.loads", None),
])
def test_split_size(name, series, size):
    assert plot.split_size(name) == (series, size)


TABLE = [
    ("J restore 100k tuples", ["J base loop 100k", "J base fixed"], ""),
    ("J restore 1M tuples", ["J base loop 1M", "J base fixed"], ""),
    ("E road (1k roots)", ["E base"], ""),          # one size: no curve
    ("A plan", ["A base"], ""),                     # no size: no curve
    ("Q scan 10k", ["Q base 10k"], ""),             # the other size did not run
    ("Q scan 20k", ["Q base 20k"], ""),
]


def test_families_pair_each_operation_with_its_baselines_across_sizes():
    ran = ["J restore 100k tuples", "J base loop 100k", "J base fixed", "J restore 1M tuples",
           "J base loop 1M", "E road (1k roots)", "E base", "A plan", "A base", "Q scan 10k",
           "Q base 10k"]
    got = plot.families(TABLE, dict.fromkeys(ran, 1.0))
    assert got == {"J restore {n} tuples": [
        ("J restore {n} tuples", True, {1e5: "J restore 100k tuples", 1e6: "J restore 1M tuples"}),
        ("J base loop {n}", False, {1e5: "J base loop 100k", 1e6: "J base loop 1M"}),
        ("J base fixed", False, {None: "J base fixed"}),
    ]}


@pytest.mark.parametrize("points, want", [
    ([(1e3, 1e-3), (1e4, 1e-2), (1e5, 1e-1)], 1.0),
    ([(1e3, 1e-3), (1e4, 1e-1)], 2.0),
    ([(10, 5.0), (1000, 5.0)], 0.0),
    ([(10, 5.0)], None),
])
def test_slope(points, want):
    got = plot.slope(points)
    assert got == want if want is None else got == pytest.approx(want)


def test_write_draws_a_png_per_curve_and_an_overview(tmp_path):
    medians = {"J restore 100k tuples": 0.01, "J restore 1M tuples": 0.1,
               "J base loop 100k": 0.02, "J base loop 1M": 0.2, "J base fixed": 0.05}
    spreads = {n: (m * 0.9, m * 1.1) for n, m in medians.items()}
    paths = plot.write(str(tmp_path), TABLE, medians, spreads)
    assert sorted(p.name for p in paths) == ["growth.png", "j-restore-n-tuples.png"]
    assert all(p.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n" for p in paths)
    assert (tmp_path / "medians.json").is_file()
