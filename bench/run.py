"""Runs every benchmark and prints one table: each operation beside its baselines.

Each benchmark runs in several fresh processes; each process warms up, then takes many samples
(a sample times a batch of calls). Medians and spreads are over all samples of all processes.
Absolute times on a shared machine mean little; compare the ratios.
"""
import argparse
import itertools
import json
import os
import platform
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import tamarind_py  # noqa: E402
import workloads as w  # noqa: E402


def cases():
    """name -> (setup returning a zero-argument callable). Built lazily inside each worker."""
    def a():
        # The call alone, as the baseline is: no Python frame or global lookups around it.
        plan, gql, params, ctx = w.registry().plan_query, w.GQL_A, w.PARAMS_A, w.CTX_A
        return lambda: plan(gql, params, ctx)

    def a_internal():
        # The same plan without any read check: what the checks of a restricted context cost.
        plan, gql, params = w.registry().plan_query, w.GQL_A, w.PARAMS_A
        ctx = {"internal": True}
        return lambda: plan(gql, params, ctx)

    def a_base():
        text = w.payload_json(w.plan_a(w.registry()))
        loads = json.loads
        return lambda: loads(text)

    def b(backend):
        def setup():
            reg = w.registry()
            cmd, translate = w.aggregate_command(reg), reg.dialect_translate
            return lambda: translate(backend, cmd)
        return setup

    def b_args():
        p = w.PARAMS_A
        return p["c"], "age", p["n"], p["pn"]

    def b_fstring():
        cmd = w.aggregate_command(w.registry())
        relations = {"posts": ("_id", "authorId"), "team": ("teamId", "_id")}
        return lambda: w.fstring_builder(cmd, relations)

    def b_sqlalchemy():
        build = w.sqlalchemy_builder()
        args = b_args()
        return lambda: build(*args)

    def c():
        reg = w.registry()
        shape, rows = w.row_shape(), w.rows()
        return lambda: reg.restore_rows(shape, rows)

    def c_loads():
        text = w.payload_json(w.python_fold(w.rows()))
        loads = json.loads
        return lambda: loads(text)

    def c_fold():
        rows = w.rows()
        return lambda: w.python_fold(rows)

    def d():
        reg = w.registry()
        return lambda: reg.has("User")

    def d_base():
        table = {m["name"]: m for m in w.MODELS}
        return lambda: table.get("User")

    def e():
        reg = w.registry()
        conn = w.sqlite_fixture()

        def run():
            plan = reg.plan_query(GQL_E, w.PARAMS_A, w.CTX_A)
            cmd = plan["commands"][0]
            out = reg.dialect_translate("sqlite", cmd)
            stmt = out["stmts"][0]
            cur = conn.execute(stmt["text"], stmt["params"])
            names = [d[0] for d in cur.description]
            rows = [dict(zip(names, r)) for r in cur.fetchall()]
            return reg.restore_rows(stmt["rowShape"], rows)
        return run

    def e_base():
        reg = w.registry()
        conn = w.sqlite_fixture()
        plan = reg.plan_query(GQL_E, w.PARAMS_A, w.CTX_A)
        stmt = reg.dialect_translate("sqlite", plan["commands"][0])["stmts"][0]

        def run():
            cur = conn.execute(stmt["text"], stmt["params"])
            names = [d[0] for d in cur.description]
            return [dict(zip(names, r)) for r in cur.fetchall()]
        return run

    def k():
        reg = w.people_registry()
        postprocess = reg.plan_query("Person { first last age score email fullName adult }")[
            "postprocess"]
        docs, prepare = w.people(), reg.prepare_query
        return lambda: prepare(postprocess, docs)

    def k_loop():
        docs, full_name, adult = w.people(), w.full_name, w.adult

        def run():
            for d in docs:
                d["fullName"] = full_name(d)
                d["adult"] = adult(d)
            return docs
        return run

    def k_convert():
        # The same documents into the core and back, nothing done to them: the floor of any
        # finishing the core does.
        reg, docs = w.people_registry(), w.people()
        return lambda: reg.restore_sort_order(docs, [])

    def l():
        reg = w.registry()
        plan, translate, doc = reg.plan_insert, reg.dialect_translate, w.INSERT_DOC
        return lambda: translate("sqlite", plan("User", doc, 5, "")["command"])

    def l_sqlalchemy():
        build, doc = w.sqlalchemy_insert_builder(), w.INSERT_DOC
        return lambda: build(doc)

    def m():
        from tamarind_host.session import Session
        reg, docs = w.registry(), w.insert_docs()

        def run():
            Session(reg, w.sqlite_users(reg)).insert_many("User", docs)
        return run

    def m_base():
        reg, docs = w.registry(), w.insert_docs()
        # The same single-row INSERT the core writes, run by the driver for every document.
        stmt = reg.dialect_translate("sqlite", reg.plan_insert("User", docs[0])["command"])
        text = stmt["stmts"][0]["text"]
        rows = [reg.dialect_translate("sqlite", reg.plan_insert("User", d)["command"])
                ["stmts"][0]["params"] for d in docs]

        def run():
            db = w.sqlite_users(reg)
            with db.transaction():
                db._conn.executemany(text, rows)
        return run

    def f(n_children, best=False):
        def setup():
            conn = w.children_db(n_children)
            text, params = w.best_phase2_statement() if best else w.phase2_statement()
            return lambda: conn.execute(text, params).fetchall()
        return setup

    def g_register(n):
        def setup():
            defns = w.model_definitions(n)

            def run():
                reg = tamarind_py.Registry()
                for d in defns:
                    reg.register(d)
            return run
        return setup

    def g_loads(n):
        def setup():
            text, loads = json.dumps(w.model_definitions(n)), json.loads
            return lambda: loads(text)
        return setup

    def g_translate(n):
        def setup():
            reg = w.registry()
            for d in w.model_definitions(n):
                reg.register(d)
            cmd, translate = w.aggregate_command(reg), reg.dialect_translate
            return lambda: translate("sqlite", cmd)
        return setup

    def h(n_ids, best=False):
        def setup():
            conn = w.children_db(100_000)
            reg = tamarind_py.Registry()
            for m in w.F_MODELS:
                reg.register(m)
            cmd, ids = w.in_command(n_ids)
            if best:
                text = ('SELECT t."_id", t."name", t.__present FROM "authors" t WHERE t."_id" IN '
                        '(SELECT value FROM json_each(?))')
                dumps = json.dumps
                return lambda: conn.execute(text, [dumps(ids)]).fetchall()
            translate = reg.dialect_translate

            def run():
                stmt = translate("sqlite", cmd)["stmts"][0]
                return conn.execute(stmt["text"], stmt["params"]).fetchall()
            return run
        return setup

    def i(n_fields, base=False):
        def setup():
            reg, gql = w.wide_registry(n_fields)
            params, ctx = {"n": 5}, {"userId": "u", "roles": ["member"]}
            if base:
                text, loads = json.dumps(reg.plan_query(gql, params, ctx)), json.loads
                return lambda: loads(text)
            plan = reg.plan_query
            return lambda: plan(gql, params, ctx)
        return setup

    def j(n_rows, what="restore"):
        def setup():
            rows = w.flat_rows(n_rows)
            if what == "loop":
                return lambda: w.flat_loop(rows)
            if what == "loads":
                text, loads = json.dumps(w.flat_loop(rows)), json.loads
                return lambda: loads(text)
            if what == "copies":
                # Copies of one dict with the same keys, made in C: the least any call that
                # returns this many fresh dicts can cost, before a value is read or written.
                template = w.flat_loop(rows[:1])[0]
                return lambda: list(map(dict.copy, itertools.repeat(template, n_rows)))
            reg, shape = tamarind_py.Registry(), w.flat_shape()
            return lambda: reg.restore_rows(shape, rows)
        return setup

    def n():
        reg = w.mutation_registry()
        plan, translate = reg.plan_mutation, reg.dialect_translate
        data, ids = w.MUTATION, w.MUTATION_IDS

        def run():
            for step in plan("Author", data, 5, ids)["steps"]:
                translate("postgres", step["command"])
        return run

    def n_python():
        build = w.python_mutation_builder()
        data, ids = w.MUTATION, w.MUTATION_IDS
        return lambda: build(data, ids)

    def o():
        reg = w.group_registry()
        plan, translate, gql, params = reg.plan_query, reg.dialect_translate, w.GQL_GROUP, \
            w.PARAMS_GROUP
        return lambda: translate("sqlite", plan(gql, params)["commands"][0])

    def o_sqlalchemy():
        build, params = w.group_sqlalchemy_builder(), w.PARAMS_GROUP
        return lambda: build(params)

    def p():
        reg = w.group_registry()
        conn = w.group_fixture(1_000_000)
        gql, params = w.GQL_GROUP, w.PARAMS_GROUP

        def run():
            cmd = reg.plan_query(gql, params)["commands"][0]
            stmt = reg.dialect_translate("sqlite", cmd)["stmts"][0]
            cur = conn.execute(stmt["text"], stmt["params"])
            names = [d[0] for d in cur.description]
            return reg.restore_rows(stmt["rowShape"], [dict(zip(names, r)) for r in cur])
        return run

    def p_base():
        reg = w.group_registry()
        conn = w.group_fixture(1_000_000)
        cmd = reg.plan_query(w.GQL_GROUP, w.PARAMS_GROUP)["commands"][0]
        stmt = reg.dialect_translate("sqlite", cmd)["stmts"][0]

        def run():
            cur = conn.execute(stmt["text"], stmt["params"])
            names = [d[0] for d in cur.description]
            return [dict(zip(names, r)) for r in cur]
        return run

    def q():
        text, params = w.raw_statement()
        compile_ = w.registry().raw_stmt_compile
        return lambda: compile_("postgres", text, params)

    def q_regex():
        text, params = w.raw_statement()
        compile_ = w.regex_named_to_positional()
        return lambda: compile_(text, params)

    def r(n, base=False):
        def setup():
            rows = w.catalogue_rows(n)
            if base:
                text, loads = json.dumps(rows), json.loads
                return lambda: loads(text)
            derive = w.registry().schema_from_rows
            return lambda: derive(rows, "postgres")
        return setup

    def s(n_parents, n_children, base=False):
        def setup():
            plan, parents, children = w.federated_rows(n_parents, n_children)
            if base:
                return lambda: w.python_hash_join(parents, children)
            merge, results = tamarind_py.Registry().merge_federated, [parents, children]
            return lambda: merge(plan, results)
        return setup

    def t():
        reg = w.predicate_registry()
        plan, translate, gql, params = reg.plan_query, reg.dialect_translate, w.P_GQL, w.P_PARAMS
        return lambda: translate("sqlite", plan(gql, params)["commands"][0])

    def t_sqlalchemy():
        build, params = w.sqlalchemy_predicate_builder(), w.P_PARAMS
        return lambda: build(params)

    def t_road(base=False):
        def setup():
            reg, conn = w.predicate_registry(), w.children_db(1_000_000)
            if base:
                plan = reg.plan_query(w.P_GQL, w.P_PARAMS)
                stmt = reg.dialect_translate("sqlite", plan["commands"][0])["stmts"][0]

                def run_base():
                    cur = conn.execute(stmt["text"], stmt["params"])
                    names = [d[0] for d in cur.description]
                    return [dict(zip(names, r)) for r in cur.fetchall()]
                return run_base

            def run():
                plan = reg.plan_query(w.P_GQL, w.P_PARAMS)
                out = reg.dialect_translate("sqlite", plan["commands"][0])["stmts"][0]
                cur = conn.execute(out["text"], out["params"])
                names = [d[0] for d in cur.description]
                rows = [dict(zip(names, r)) for r in cur.fetchall()]
                return reg.restore_rows(out["rowShape"], rows)
            return run
        return setup

    def u(n_roots, sync=False):
        # The whole read road through AsyncSession, beside Session on the same file: what the
        # shared steps cost when driven by awaits instead of blocking calls.
        def setup():
            import asyncio
            import sqlite3
            import tempfile

            from tamarind_host.adb import aconnect
            from tamarind_host.asession import AsyncSession
            from tamarind_host.db import connect
            from tamarind_host.session import Session

            path = os.path.join(tempfile.gettempdir(), f"tamarind_bench_o_{n_roots}.db")
            if not os.path.exists(path):
                src, part = w.sqlite_fixture(n_roots), f"{path}.{os.getpid()}"
                src.commit()
                dst = sqlite3.connect(part)
                src.backup(dst)
                dst.close()
                os.replace(part, path)
            reg = w.registry()
            if sync:
                session = Session(reg, connect(f"sqlite:///{path}"))
                return lambda: session.query(GQL_E, w.PARAMS_A, w.CTX_A)
            loop = asyncio.new_event_loop()
            asession = AsyncSession(reg, loop.run_until_complete(aconnect(f"sqlite:///{path}")))

            def run():
                return loop.run_until_complete(asession.query(GQL_E, w.PARAMS_A, w.CTX_A))
            # aiosqlite's worker thread would keep the process alive.
            run.close = lambda: loop.run_until_complete(asession.db.close())
            return run
        return setup


    return {
        "O group plan + translate": o, "O base SQLAlchemy compile": o_sqlalchemy,
        "P group road on SQLite, 1M rows": p, "P base SQLite execute only": p_base,
        "R schema_from_rows 1k tables": r(1_000), "R base json.loads 1k tables": r(1_000, True),
        "R schema_from_rows 10k tables": r(10_000),
        "R base json.loads 10k tables": r(10_000, True),
        "Q raw_stmt_compile 2 KB, 20 named": q, "Q base Python regex rewrite": q_regex,
        "S merge_federated 10k x 100k": s(10_000, 100_000),
        "S base Python hash join 100k": s(10_000, 100_000, True),
        "S merge_federated 100k x 1M": s(100_000, 1_000_000),
        "S base Python hash join 1M": s(100_000, 1_000_000, True),
        "T predicate plan+translate": t, "T base SQLAlchemy compile": t_sqlalchemy,
        "T predicate road, 1M children": t_road(), "T base SQLite execute only, 1M": t_road(True),
        "U AsyncSession.query, 1k roots": u(1_000),
        "U base Session.query, 1k roots": u(1_000, sync=True),
        "U AsyncSession.query, 10k roots": u(10_000),
        "U base Session.query, 10k roots": u(10_000, sync=True),
        "N plan_mutation 100 + translate": n, "N base Python builder": n_python,
        "K prepare_query 10k, 2 fns": k, "K base Python loop": k_loop,
        "K base convert in and out": k_convert,
        "L plan_insert + translate": l, "L base SQLAlchemy compile": l_sqlalchemy,
        "M Session.insert_many 10k": m, "M base executemany 10k": m_base,
        "F relation page, 100k children": f(100_000),
        "F base hand-written, 100k": f(100_000, True),
        "F relation page, 1M children": f(1_000_000),
        "F base hand-written, 1M": f(1_000_000, True),
        "G register 1k models": g_register(1_000), "G base json.loads 1k defs": g_loads(1_000),
        "G register 10k models": g_register(10_000),
        "G base json.loads 10k defs": g_loads(10_000),
        "G translate, 10k other models": g_translate(10_000),
        "G base translate, no others": g_translate(0),
        "H $in 10k ids, translate+run": h(10_000), "H base json_each 10k": h(10_000, True),
        "H $in 100k ids, translate+run": h(100_000),
        "H base json_each 100k": h(100_000, True),
        "I plan 500 fields": i(500), "I base json.loads 500": i(500, True),
        "I plan 2000 fields": i(2000), "I base json.loads 2000": i(2000, True),
        "J restore 100k flat tuples": j(100_000), "J base loop 100k": j(100_000, "loop"),
        "J base json.loads 100k": j(100_000, "loads"),
        "J base dict copies 100k": j(100_000, "copies"),
        "J restore 1M flat tuples": j(1_000_000), "J base loop 1M": j(1_000_000, "loop"),
        "J base json.loads 1M": j(1_000_000, "loads"),
        "J base dict copies 1M": j(1_000_000, "copies"),
        "A plan_query": a, "A base json.loads": a_base, "A base internal context": a_internal,
        "B translate mysql": b("mysql"), "B translate postgres": b("postgres"),
        "B translate sqlite": b("sqlite"),
        "B base f-string": b_fstring, "B base SQLAlchemy": b_sqlalchemy,
        "C restore_rows 10k": c, "C base json.loads": c_loads, "C base Python fold": c_fold,
        "D has": d, "D base dict.get": d_base,
        "E road on SQLite (1k roots)": e, "E base SQLite execute only": e_base,
    }


# Workload E reads every root: the same query without the root limit.
GQL_E = w.GQL_A.replace(", limit: @n", "")

TABLE = [
    # operation, baselines (first one gives the ratio), target text
    ("A plan_query", ["A base json.loads", "A base internal context"], "<= 1.0x"),
    ("B translate mysql", ["B base f-string", "B base SQLAlchemy"], "<= 1.0x f-string, >= 50x faster than SQLAlchemy"),
    ("B translate postgres", ["B base f-string", "B base SQLAlchemy"], ""),
    ("B translate sqlite", ["B base f-string", "B base SQLAlchemy"], ""),
    ("C restore_rows 10k", ["C base json.loads", "C base Python fold"], "<= 0.5x json.loads"),
    ("D has", ["D base dict.get"], "<= 2x"),
    ("E road on SQLite (1k roots)", ["E base SQLite execute only"], "(core overhead)"),
    ("F relation page, 100k children", ["F base hand-written, 100k"], "<= 2x"),
    ("F relation page, 1M children", ["F base hand-written, 1M"], "<= 2x"),
    ("G register 1k models", ["G base json.loads 1k defs"], "linear"),
    ("G register 10k models", ["G base json.loads 10k defs"], "linear"),
    ("G translate, 10k other models", ["G base translate, no others"], "~1x"),
    ("H $in 10k ids, translate+run", ["H base json_each 10k"], ""),
    ("H $in 100k ids, translate+run", ["H base json_each 100k"], ""),
    ("I plan 500 fields", ["I base json.loads 500"], "linear"),
    ("I plan 2000 fields", ["I base json.loads 2000"], "linear"),
    ("J restore 100k flat tuples",
     ["J base loop 100k", "J base json.loads 100k", "J base dict copies 100k"],
     "<= 0.5x loop, <= 0.35x json.loads"),
    ("J restore 1M flat tuples",
     ["J base loop 1M", "J base json.loads 1M", "J base dict copies 1M"], ""),
    ("K prepare_query 10k, 2 fns", ["K base Python loop", "K base convert in and out"],
     "<= 1.5x loop"),
    ("L plan_insert + translate", ["L base SQLAlchemy compile"], "<= 0.5x"),
    ("M Session.insert_many 10k", ["M base executemany 10k"], "<= 1.5x (SQLite)"),
    ("N plan_mutation 100 + translate", ["N base Python builder"], "<= 1.0x"),
    ("O group plan + translate", ["O base SQLAlchemy compile"], "<= 1.0x"),
    ("P group road on SQLite, 1M rows", ["P base SQLite execute only"], "<= 1.2x"),
    ("Q raw_stmt_compile 2 KB, 20 named", ["Q base Python regex rewrite"], "<= 1.0x"),
    ("R schema_from_rows 1k tables", ["R base json.loads 1k tables"], "linear"),
    ("R schema_from_rows 10k tables", ["R base json.loads 10k tables"], "linear"),
    ("S merge_federated 10k x 100k", ["S base Python hash join 100k"], "<= 0.5x"),
    ("S merge_federated 100k x 1M", ["S base Python hash join 1M"], "<= 0.5x"),
    ("T predicate plan+translate", ["T base SQLAlchemy compile"], ""),
    ("T predicate road, 1M children", ["T base SQLite execute only, 1M"], "<= 1.2x"),
    ("U AsyncSession.query, 1k roots", ["U base Session.query, 1k roots"], "~1x"),
    ("U AsyncSession.query, 10k roots", ["U base Session.query, 10k roots"], "~1x"),
]

# Operations slow enough that fewer processes and samples keep the run short.
FEW_SAMPLES = ("F ", "G register", "G base json.loads", "H ", "J ", "K ", "M ", "P ", "R ", "S ",
               "T predicate road", "T base SQLite")


def worker(name, samples, min_time):
    fn = cases()[name]()
    # Batch size: enough calls for one sample to take about min_time.
    batch = 1
    while True:
        t0 = time.perf_counter()
        for _ in range(batch):
            fn()
        if time.perf_counter() - t0 >= min_time or batch >= 1 << 22:
            break
        batch *= 2
    for _ in range(max(3, samples // 5)):  # warm-up
        for _ in range(batch):
            fn()
    out = []
    for _ in range(samples):
        t0 = time.perf_counter()
        for _ in range(batch):
            fn()
        out.append((time.perf_counter() - t0) / batch)
    if hasattr(fn, "close"):  # a workload that holds a connection or a thread
        fn.close()
    print(json.dumps(out))


def measure(name, processes, samples, min_time):
    values = []
    for _ in range(processes):
        res = subprocess.run([sys.executable, __file__, "--worker", name, "--samples",
                              str(samples), "--min-time", str(min_time)],
                             capture_output=True, text=True, check=True)
        values.extend(json.loads(res.stdout))
    return values


def fmt(seconds):
    for unit, scale in (("s", 1), ("ms", 1e3), ("us", 1e6), ("ns", 1e9)):
        if seconds * scale >= 1:
            return f"{seconds * scale:.3g} {unit}"
    return f"{seconds * 1e9:.3g} ns"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--worker")
    ap.add_argument("--processes", type=int, default=3)
    ap.add_argument("--samples", type=int, default=25)
    ap.add_argument("--min-time", type=float, default=0.02)
    ap.add_argument("--only", help="run the operations whose name contains this text")
    ap.add_argument("--plot", metavar="DIR",
                    help="also write growth curves (log-log PNG charts) and the figures to DIR")
    args = ap.parse_args()
    if args.worker:
        worker(args.worker, args.samples, args.min_time)
        return
    print(f"interpreter: {platform.python_implementation()} {platform.python_version()} "
          f"({sys.executable})")
    print(f"{args.processes} processes x {args.samples} samples per operation\n")
    medians = {}
    spreads = {}
    needed = [n for row in TABLE for n in [row[0], *row[1]]
              if not args.only or args.only in row[0]]
    for name in dict.fromkeys(needed):
        few = name.startswith(FEW_SAMPLES)
        vals = measure(name, 1 if few else args.processes, min(args.samples, 7) if few
                       else args.samples, args.min_time)
        medians[name] = statistics.median(vals)
        spreads[name] = (min(vals), max(vals))
    header = f"{'operation':<32} {'median':>10} {'min-max':>21}  {'baseline':<28} {'median':>10} {'ratio':>8}  target"
    print(header)
    print("-" * len(header))
    for op, bases, target in TABLE:
        if op not in medians:
            continue
        lo, hi = spreads[op]
        first = True
        for base in bases:
            ratio = medians[op] / medians[base]
            left = (f"{op:<32} {fmt(medians[op]):>10} {fmt(lo) + ' - ' + fmt(hi):>21}" if first
                    else " " * 65)
            # A baseline far slower than the operation reads better as "N times faster".
            note = target if first else (f"({1 / ratio:.3g}x faster)" if ratio < 0.1 else "")
            print(f"{left}  {base:<28} {fmt(medians[base]):>10} {ratio:>7.3g}x  {note}")
            first = False
    if args.plot:
        import plot

        for path in plot.write(args.plot, TABLE, medians, spreads):
            print(f"wrote {path}")


if __name__ == "__main__":
    main()
