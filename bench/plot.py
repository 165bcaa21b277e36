"""Growth curves from a benchmark run: time against size, log-log, an operation beside its
baselines.

Nothing here lists workloads. A size is the first number in an operation's name ("100k", "1M",
"2000"), and the name with that number taken out names the series, so "J restore 100k flat
tuples" and "J restore 1M flat tuples" are two points of "J restore {n} flat tuples". Each row
of the benchmark table (operation, baselines) whose operation has two sizes or more gets a
chart; a baseline without a size is drawn as a level line.
"""
from __future__ import annotations

import json
import math
import re
from pathlib import Path

_SIZE = re.compile(r"(?<![\w.$])(\d+(?:\.\d+)?)([kM]?)(?![\w.])")
_SCALE = {"": 1, "k": 1_000, "M": 1_000_000}


def split_size(name: str) -> tuple[str, float | None]:
    """(series, size) of an operation's name; size None when the name has no number."""
    m = _SIZE.search(name)
    if m is None:
        return name, None
    size = float(m.group(1)) * _SCALE[m.group(2)]
    return name[:m.start()] + "{n}" + name[m.end():], size


def families(table, medians):
    """The charts to draw: {series: [(series name, is the operation, {size: name})...]}, each
    operation's series first, then its baselines' (sizeless ones under size None)."""
    out: dict[str, list[tuple[str, bool, dict[float | None, str]]]] = {}
    for op, bases, _target in table:
        if op not in medians:
            continue
        series, size = split_size(op)
        if size is None:
            continue
        lines = out.setdefault(series, [(series, True, {})])
        lines[0][2][size] = op
        for base in bases:
            if base not in medians:
                continue
            b_series, b_size = split_size(base)
            line = next((ln for ln in lines if ln[0] == b_series), None)
            if line is None:
                line = (b_series, False, {})
                lines.append(line)
            line[2][b_size] = base
    return {k: v for k, v in out.items() if len(v[0][2]) >= 2}


def slope(points: list[tuple[float, float]]) -> float | None:
    """The least-squares slope of log(time) on log(size): 1 is linear growth."""
    if len(points) < 2:
        return None
    xs = [math.log(x) for x, _ in points]
    ys = [math.log(y) for _, y in points]
    mx, my = sum(xs) / len(xs), sum(ys) / len(ys)
    den = sum((x - mx) ** 2 for x in xs)
    return sum((x - mx) * (y - my) for x, y in zip(xs, ys)) / den if den else None


def _slug(text: str) -> str:
    return re.sub(r"[^A-Za-z0-9]+", "-", text.replace("{n}", "n")).strip("-").lower()


def _draw(ax, series, lines, medians, spreads):
    sizes = sorted(s for s in lines[0][2] if s is not None)
    for name, is_op, points in lines:
        sized = sorted((s, n) for s, n in points.items() if s is not None)
        if sized:
            xs = [s for s, _ in sized]
            ys = [medians[n] for _, n in sized]
            lo = [medians[n] - spreads[n][0] for _, n in sized]
            hi = [spreads[n][1] - medians[n] for _, n in sized]
            k = slope(list(zip(xs, ys)))
            label = name.replace("{n}", "n") + (f"  (slope {k:.2f})" if k is not None else "")
            ax.errorbar(xs, ys, yerr=[lo, hi], marker="o", capsize=3, label=label,
                        linewidth=2.5 if is_op else 1.2, linestyle="-" if is_op else "--")
        if None in points:
            ax.hlines(medians[points[None]], sizes[0], sizes[-1], linestyles=":",
                      label=name + " (no size)")
    ax.set_xscale("log")
    ax.set_yscale("log")
    ax.set_xlabel("size n")
    ax.set_ylabel("median time per call (s)")
    ax.set_title(series.replace("{n}", "n"), fontsize=10)
    ax.grid(True, which="both", alpha=0.3)
    ax.legend(fontsize=7)


def write(dirname: str, table, medians, spreads) -> list[Path]:
    """Writes one PNG per chart and growth.png with all of them; returns the paths written.
    The figures go to medians.json beside them."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    out_dir = Path(dirname)
    out_dir.mkdir(parents=True, exist_ok=True)
    (out_dir / "medians.json").write_text(json.dumps(
        {n: {"median": medians[n], "min": spreads[n][0], "max": spreads[n][1]}
         for n in medians}, indent=1, sort_keys=True) + "\n")
    charts = families(table, medians)
    written = []
    for series, lines in charts.items():
        fig, ax = plt.subplots(figsize=(6.4, 4.4))
        _draw(ax, series, lines, medians, spreads)
        fig.tight_layout()
        path = out_dir / f"{_slug(series)}.png"
        fig.savefig(path, dpi=110)
        plt.close(fig)
        written.append(path)
    if charts:
        cols = min(3, len(charts))
        rows = math.ceil(len(charts) / cols)
        fig, axes = plt.subplots(rows, cols, figsize=(5.6 * cols, 4.2 * rows), squeeze=False)
        for ax, (series, lines) in zip(axes.flat, charts.items()):
            _draw(ax, series, lines, medians, spreads)
        for ax in list(axes.flat)[len(charts):]:
            ax.set_visible(False)
        fig.suptitle("Growth: each operation (solid) beside its baselines (dashed), log-log")
        fig.tight_layout()
        path = out_dir / "growth.png"
        fig.savefig(path, dpi=90)
        plt.close(fig)
        written.append(path)
    return written
