"""Rebuilding nested documents from flat SQL rows described by a row shape."""
import pytest

from tamarind_py import Registry

NO_COLUMNS = "rowShape 缺少 columns"
NO_ALIAS = "列缺 alias"


@pytest.fixture(scope="module")
def reg():
    return Registry()


def col(alias, path=None, *, ones=None, one=False, always=False, bool_=False, json=False):
    """A column as the translations write it; `ones` given means a relation column."""
    return {
        "alias": alias,
        "path": path or [alias],
        "isArray": ones is not None,
        "one": one if ones is None else bool(ones[0]),
        "ones": ones or [],
        "always": always,
        "bool": bool_,
        "json": json,
        "subShape": None,
    }


def shape(*columns, present=""):
    return {"columns": list(columns), "present": present}


ID = col("_id")


def restore(reg, columns, rows, present=""):
    return reg.restore_rows(shape(*columns, present=present), rows)


# ---- shape parsing ----


@pytest.mark.parametrize("bad, message", [
    (None, NO_COLUMNS),
    ({}, NO_COLUMNS),
    ([], NO_COLUMNS),
    ({"columns": None}, NO_COLUMNS),
    ({"columns": {"alias": "a"}}, NO_COLUMNS),
    ({"columns": "a"}, NO_COLUMNS),
    ({"columns": [{"path": ["a"]}]}, NO_ALIAS),
    ({"columns": [{"alias": 1, "path": ["a"]}]}, NO_ALIAS),
    ({"columns": [{"alias": None}]}, NO_ALIAS),
    ({"columns": ["a"]}, NO_ALIAS),
    ({"columns": [col("a"), None]}, NO_ALIAS),
    ({"columns": [{"alias": "a", "path": ["a"], "subShape": {}}]}, NO_COLUMNS),
    ({"columns": [{"alias": "a", "path": ["a"], "subShape": {"columns": [{}]}}]}, NO_ALIAS),
    ({"columns": [{"alias": "a", "subShape": {"columns": [
        {"alias": "b", "subShape": {"columns": 1}}]}}]}, NO_COLUMNS),
], ids=["none", "empty", "list", "null columns", "object columns", "text columns",
        "no alias", "numeric alias", "null alias", "text column", "later bad column",
        "subshape without columns", "subshape column without alias", "deep subshape"])
def test_bad_shape(reg, bad, message):
    with pytest.raises(RuntimeError) as e:
        reg.restore_rows(bad, [{"a": 1}])
    assert str(e.value) == message


def test_shape_is_checked_before_rows(reg):
    with pytest.raises(RuntimeError) as e:
        reg.restore_rows(None, None)
    assert str(e.value) == NO_COLUMNS


def test_sparse_columns_default_to_false(reg):
    # Only alias and path: no conversion, no relation, nulls dropped.
    columns = [{"alias": "_id", "path": ["_id"]}, {"alias": "f", "path": ["f"]},
               {"alias": "n", "path": ["n"]}]
    rows = [{"_id": 1, "f": 1, "n": None}]
    assert reg.restore_rows({"columns": columns}, rows) == [{"_id": 1, "f": 1}]


@pytest.mark.parametrize("flags, path, expected", [
    ({"bool": 1}, ["v"], {"v": "1"}),
    ({"bool": "true"}, ["v"], {"v": "1"}),
    ({"json": 1}, ["v"], {"v": "1"}),
    ({"isArray": 1, "one": True}, ["r", "v"], {"r": {"v": "1"}}),
    ({"isArray": True, "one": 1}, ["r", "v"], {"r": [{"v": "1"}]}),
], ids=["bool number", "bool text", "json number", "isArray number", "one number"])
def test_only_boolean_true_sets_a_flag(reg, flags, path, expected):
    column = {"alias": "v", "path": path, **flags}
    assert reg.restore_rows({"columns": [column]}, [{"v": "1"}]) == [expected]


@pytest.mark.parametrize("always", [1, "yes", None], ids=repr)
def test_only_boolean_true_keeps_nulls(reg, always):
    column = {"alias": "v", "path": ["v"], "always": always}
    assert reg.restore_rows({"columns": [column]}, [{"v": None}]) == [{}]


def test_path_keeps_only_text_segments(reg):
    columns = [ID, {"alias": "c", "path": [1, "profile", None, "city", True]},
               {"alias": "none", "path": "profile"}, {"alias": "empty", "path": []},
               {"alias": "missing"}]
    rows = [{"_id": 1, "c": "Oslo", "none": 1, "empty": 2, "missing": 3}]
    assert reg.restore_rows({"columns": columns}, rows) == [
        {"_id": 1, "profile": {"city": "Oslo"}}]


def test_valid_subshape_does_not_change_the_documents(reg):
    sub = shape(col("x", json=True), present="__present")
    with_sub = dict(col("v"), subShape=sub)
    rows = [{"_id": 1, "v": "[1]", "x": "[2]"}]
    assert restore(reg, [ID, with_sub], rows) == [{"_id": 1, "v": "[1]"}]


# ---- rows and root identity ----


@pytest.mark.parametrize("rows", [None, {"_id": 1}, "rows", 5, True, []],
                         ids=["none", "object", "text", "number", "bool", "empty"])
def test_rows_that_are_not_a_list_give_nothing(reg, rows):
    assert restore(reg, [ID], rows) == []


def test_rows_that_are_neither_objects_nor_sequences_contribute_nothing(reg):
    rows = [1, None, {"_id": 1, "name": "a"}, "x", 2.5, {"_id": 3, "name": "c"}]
    assert restore(reg, [ID, col("name")], rows) == [
        {"_id": 1, "name": "a"}, {"_id": 3, "name": "c"}]


def test_tuple_of_rows_is_a_list(reg):
    assert restore(reg, [ID], ({"_id": 1}, {"_id": 2})) == [{"_id": 1}, {"_id": 2}]


def test_rows_group_by_identity_in_order_of_first_row(reg):
    rows = [{"_id": 1, "name": "a"}, {"_id": 2, "name": "b"}, {"_id": 1, "name": "z"}]
    assert restore(reg, [ID, col("name")], rows) == [
        {"_id": 1, "name": "a"}, {"_id": 2, "name": "b"}]


@pytest.mark.parametrize("ids, firsts", [
    ([1, 1.0, "1", True], [0, 1, 2, 3]),
    ([1, 1, 2], [0, 2]),
    ([None, None], [0]),
    ([0.0, -0.0], [0]),
    ([2**64 - 1, 2**64 - 1, 2**63], [0, 2]),
    ([-1, -1, 2**64 - 1], [0, 2]),
    ([[1, 2], [1, 2], [2, 1]], [0, 2]),
    ([{"a": 1, "b": [1]}, {"b": [1], "a": 1}, {"a": 1}], [0, 2]),
    ([{"a": 1}, {"a": 1.0}], [0, 1]),
], ids=["kinds differ", "equal integers", "null ids", "zero signs", "unsigned", "negative",
        "arrays", "objects", "nested number kinds"])
def test_identity_value_equality(reg, ids, firsts):
    rows = [{"_id": i, "n": k} for k, i in enumerate(ids)]
    assert [d["n"] for d in restore(reg, [ID, col("n")], rows)] == firsts


def test_identity_kinds_survive(reg):
    rows = [{"_id": 1}, {"_id": 1.0}, {"_id": "1"}, {"_id": True}, {"_id": 2**64 - 1}]
    docs = restore(reg, [ID], rows)
    assert [(type(d["_id"]), d["_id"]) for d in docs] == [
        (int, 1), (float, 1.0), (str, "1"), (bool, True), (int, 2**64 - 1)]


def test_rows_without_identity_alias_stand_alone(reg):
    # Row 0 lacks the alias; a real `_id` 0 must not merge with it.
    rows = [{"name": "a"}, {"_id": 0, "name": "b"}, {"name": "c"}, {"_id": 0, "name": "d"}]
    assert restore(reg, [ID, col("name")], rows) == [
        {"name": "a"}, {"_id": 0, "name": "b"}, {"name": "c"}]


def test_without_identity_column_every_row_is_a_document(reg):
    rows = [{"name": "a"}, {"name": "a"}, {}]
    assert restore(reg, [col("name")], rows) == [{"name": "a"}, {"name": "a"}, {}]


def test_no_columns_give_empty_documents(reg):
    assert reg.restore_rows({"columns": [], "present": ""}, [{"c": 5}, {"c": 6}]) == [{}, {}]


def test_identity_column_is_the_first_root_id_path(reg):
    relation_id = col("rel_id", ["_id"], ones=[False])
    json_id = col("deep", ["_id", "x"])
    renamed = col("key", ["_id"])
    later = col("later", ["_id"])
    rows = [{"key": 1, "later": 1, "rel_id": 5, "deep": 1},
            {"key": 1, "later": 2, "rel_id": 6, "deep": 2}]
    # One document: grouped by `key`, not by the relation column nor by `later`. Plain values
    # are written in shape order, so `deep` finds a number under `_id` and is dropped.
    assert restore(reg, [relation_id, json_id, renamed, later], rows) == [{"_id": 1}]


def test_document_keys_iterate_in_byte_order(reg):
    docs = restore(reg, [ID, col("b"), col("_x"), col("a"), col("B")],
                   [{"_id": 1, "b": 1, "_x": 1, "a": 1, "B": 1}])
    assert list(docs[0]) == ["B", "_id", "_x", "a", "b"]


# ---- presence ----


@pytest.mark.parametrize("present_alias, row_extra, expected", [
    ("__present", {"__present": ",_id,name,"}, {"_id": 1, "name": None}),
    ("__present", {"__present": ",_id,"}, {"_id": 1}),
    ("", {"__present": ",_id,name,"}, {"_id": 1}),
    ("__present", {"__present": ",_id,names,"}, {"_id": 1}),
    ("__present", {"__present": "name"}, {"_id": 1}),
    ("__present", {"__present": None}, {"_id": 1}),
    ("__present", {"__present": [",name,"]}, {"_id": 1}),
    ("__present", {}, {"_id": 1}),
    ("p", {"p": ",name,"}, {"_id": 1, "name": None}),
], ids=["listed", "not listed", "no present in shape", "whole names only", "needs commas",
        "null list", "list not text", "row lacks list", "other alias"])
def test_presence_keeps_explicit_nulls(reg, present_alias, row_extra, expected):
    rows = [{"_id": 1, "name": None, **row_extra}]
    assert restore(reg, [ID, col("name")], rows, present=present_alias) == [expected]


@pytest.mark.parametrize("present", [None, 1, True, ["__present"]], ids=str)
def test_present_that_is_not_text_means_none(reg, present):
    rows = [{"_id": 1, "name": None, "__present": ",name,"}]
    assert reg.restore_rows({"columns": [ID, col("name")], "present": present}, rows) == [
        {"_id": 1}]


def test_presence_comes_from_the_first_row_of_a_group(reg):
    rows = [{"_id": 1, "name": None, "__present": ",_id,"},
            {"_id": 1, "name": None, "__present": ",_id,name,"}]
    assert restore(reg, [ID, col("name")], rows, present="__present") == [{"_id": 1}]


def test_values_are_kept_whatever_the_presence(reg):
    rows = [{"_id": 1, "name": "a", "__present": ""}]
    assert restore(reg, [ID, col("name")], rows, present="__present") == [
        {"_id": 1, "name": "a"}]


@pytest.mark.parametrize("present, expected", [
    (",_id,", {"_id": 1, "profile": {}}),
    (",_id,city,", {"_id": 1, "profile": {"city": None}}),
], ids=["city absent", "city listed"])
def test_json_path_null(reg, present, expected):
    rows = [{"_id": 1, "profile_city": None, "__present": present}]
    assert restore(reg, [ID, col("profile_city", ["profile", "city"])], rows,
                   present="__present") == [expected]


def test_json_path_under_a_non_object_is_dropped(reg):
    columns = [ID, col("profile"), col("profile_city", ["profile", "city"]),
               col("a_b_c", ["a", "b", "c"]), col("a_b_d", ["a", "b", "d"])]
    rows = [{"_id": 1, "profile": "text", "profile_city": "Oslo", "a_b_c": 1, "a_b_d": 2}]
    assert restore(reg, columns, rows) == [
        {"_id": 1, "profile": "text", "a": {"b": {"c": 1, "d": 2}}}]


def test_later_column_replaces_a_built_object(reg):
    columns = [ID, col("profile_city", ["profile", "city"]), col("profile")]
    rows = [{"_id": 1, "profile": "text", "profile_city": "Oslo"}]
    assert restore(reg, columns, rows) == [{"_id": 1, "profile": "text"}]


@pytest.mark.parametrize("value", [None, 0, ""], ids=["null", "zero", "empty"])
def test_always_columns(reg, value):
    rows = [{"_id": 1, "cnt": value}]
    assert restore(reg, [ID, col("cnt", always=True)], rows) == [{"_id": 1, "cnt": value}]


def test_always_column_missing_from_the_row_reads_as_null(reg):
    assert restore(reg, [ID, col("cnt", always=True)], [{"_id": 1}]) == [{"_id": 1, "cnt": None}]


# ---- conversions ----


@pytest.mark.parametrize("raw, expected", [
    (1, True), (0, False), (1.0, True), (0.0, False), (-0.0, False),
    ("1", True), ("0", False), ("1.0", True), ("0.0", False), ("1e0", True), ("-0", False),
    (2, 2), (-1, -1), (0.5, 0.5), (2**64 - 1, 2**64 - 1),
    ("2", "2"), ("yes", "yes"), ("", ""), ("true", "true"), ("1x", "1x"),
    (True, True), (False, False), ([1], [1]), ({"a": 1}, {"a": 1}),
], ids=repr)
def test_bool_conversion(reg, raw, expected):
    docs = restore(reg, [ID, col("flag", bool_=True)], [{"_id": 1, "flag": raw}])
    got = docs[0]["flag"]
    assert got == expected and type(got) is type(expected)


def test_bool_null_is_dropped(reg):
    assert restore(reg, [ID, col("flag", bool_=True)], [{"_id": 1, "flag": None}]) == [{"_id": 1}]


@pytest.mark.parametrize("text, expected", [
    ("[1,2]", [1, 2]),
    ('{"b": [true, null], "a": "x"}', {"a": "x", "b": [True, None]}),
    ('{"a":1,"a":2}', {"a": 2}),
    ("1", 1),
    ("-1", -1),
    ("1.0", 1.0),
    ("1e2", 100.0),
    ("-0", 0),
    ("-0.0", -0.0),
    ("18446744073709551615", 2**64 - 1),
    ("18446744073709551616", 1.8446744073709552e19),
    ("-9223372036854775808", -2**63),
    ('"text"', "text"),
    ('"\\u00e9\\ud83d\\ude00"', "é😀"),
    (" true ", True),
    ("not json", "not json"),
    ("{", "{"),
    ("[1,]", "[1,]"),
    ("", ""),
    ("1e400", "1e400"),
    ('"\\ud800"', '"\\ud800"'),
    ("[1] x", "[1] x"),
    pytest.param("[" * 2000 + "]" * 2000, "[" * 2000 + "]" * 2000, id="too deep"),
], ids=repr)
def test_json_column(reg, text, expected):
    docs = restore(reg, [ID, col("data", json=True)], [{"_id": 1, "data": text}])
    got = docs[0]["data"]
    assert got == expected and type(got) is type(expected)
    if isinstance(expected, float):
        assert str(got) == str(expected)  # keeps the sign of zero


def test_json_object_keys_are_sorted(reg):
    docs = restore(reg, [ID, col("data", json=True)], [{"_id": 1, "data": '{"b":1,"a":2}'}])
    assert list(docs[0]["data"]) == ["a", "b"]


@pytest.mark.parametrize("raw", [{"a": 1}, [1], 5, True], ids=repr)
def test_json_column_keeps_values_that_are_not_text(reg, raw):
    docs = restore(reg, [ID, col("data", json=True)], [{"_id": 1, "data": raw}])
    assert docs == [{"_id": 1, "data": raw}]


@pytest.mark.parametrize("present, expected", [
    ("", {"_id": 1}), (",data,", {"_id": 1, "data": None}),
], ids=["unlisted", "listed"])
def test_json_null_text_is_a_null_value(reg, present, expected):
    rows = [{"_id": 1, "data": "null", "__present": present}]
    assert restore(reg, [ID, col("data", json=True)], rows, present="__present") == [expected]


@pytest.mark.parametrize("value, expected", [
    ("null", {"_id": 1, "p": {"city": None}}),
    (None, {"_id": 1, "p": {}}),
    ('"X"', {"_id": 1, "p": {"city": "X"}}),
], ids=["json-null", "missing", "value"])
def test_json_path_null_is_kept_below_the_presence_list(reg, value, expected):
    # The presence list names top-level fields; a JSON null at a path is a present null.
    for columns, rows, want in [
        ([ID, col("p_city", ["p", "city"], json=True)],
         [{"_id": 1, "p_city": value, "__present": ",_id,p,"}], [expected]),
        ([ID, col("r_id", ["r", "_id"], ones=[False]),
          col("r_city", ["r", "p", "city"], ones=[False], json=True)],
         [{"_id": 1, "r_id": "c", "r_city": value}],
         [{"_id": 1, "r": [{"_id": "c", "p": expected["p"]}]}]),
    ]:
        assert restore(reg, columns, rows, present="__present" if "p_city" in rows[0] else "") \
            == want


@pytest.mark.parametrize("text, expected", [("1", True), ("0", False), ('"1"', True), ("2", 2)])
def test_json_then_bool(reg, text, expected):
    docs = restore(reg, [ID, col("v", json=True, bool_=True)], [{"_id": 1, "v": text}])
    assert docs[0]["v"] == expected and type(docs[0]["v"]) is type(expected)


# ---- relations ----

POSTS = [col("p_id", ["posts", "_id"], ones=[False]), col("p_title", ["posts", "title"], ones=[False])]
OWNER = [col("o_id", ["owner", "_id"], ones=[True]), col("o_name", ["owner", "name"], ones=[True])]


def user(uid, post=None, owner=None, **extra):
    pid, title = post or (None, None)
    oid, name = owner or (None, None)
    return {"_id": uid, "p_id": pid, "p_title": title, "o_id": oid, "o_name": name, **extra}


def test_many_and_one_relations(reg):
    rows = [user(1, ("p1", "a"), ("o1", "x")), user(1, ("p2", "b"), ("o1", "x")), user(2)]
    assert restore(reg, [ID, *POSTS, *OWNER], rows) == [
        {"_id": 1, "owner": {"_id": "o1", "name": "x"},
         "posts": [{"_id": "p1", "title": "a"}, {"_id": "p2", "title": "b"}]},
        {"_id": 2, "posts": []},
    ]


def test_interleaved_parents(reg):
    rows = [user(1, ("p1", "a")), user(2, ("p3", "c")), user(1, ("p2", "b"))]
    docs = restore(reg, [ID, *POSTS], rows)
    assert [[p["_id"] for p in d["posts"]] for d in docs] == [["p1", "p2"], ["p3"]]


def test_multiplied_rows_give_each_child_once(reg):
    # Two posts times two tags: four rows, each post and tag seen twice.
    tags = [col("t_id", ["tags", "_id"], ones=[False]), col("t_name", ["tags", "name"], ones=[False])]
    rows = [user(1, (p, p.upper()), t_id=t, t_name=t * 2) for p in ("p1", "p2") for t in ("t1", "t2")]
    assert restore(reg, [ID, *POSTS, *tags], rows) == [{
        "_id": 1,
        "posts": [{"_id": "p1", "title": "P1"}, {"_id": "p2", "title": "P2"}],
        "tags": [{"_id": "t1", "name": "t1t1"}, {"_id": "t2", "name": "t2t2"}],
    }]


def test_child_takes_the_values_of_its_first_row(reg):
    rows = [user(1, ("p1", "first")), user(1, ("p1", "second"))]
    assert restore(reg, [ID, *POSTS], rows)[0]["posts"] == [{"_id": "p1", "title": "first"}]


def test_children_without_identity_are_keyed_by_arrival(reg):
    rows = [user(1, (None, "a")), user(1, (None, "a")), user(1, (None, "b"))]
    assert restore(reg, [ID, POSTS[1]], rows)[0]["posts"] == [
        {"title": "a"}, {"title": "a"}, {"title": "b"}]


@pytest.mark.parametrize("ids, posts", [
    ([None, 0, 1, 0], [{"title": "t0"}, {"_id": 0, "title": "t1"}, {"_id": 1, "title": "t2"}]),
    ([0, None, 1, None], [{"_id": 0, "title": "t0"}, {"title": "t1"}, {"_id": 1, "title": "t2"},
                          {"title": "t3"}]),
    ([None, None, 1], [{"title": "t0"}, {"title": "t1"}, {"_id": 1, "title": "t2"}]),
], ids=["arrival 0 then id 0", "arrival 1 then id 1", "two arrivals then id 1"])
def test_arrival_children_never_merge_with_identified_ones(reg, ids, posts):
    rows = [user(1, (pid, f"t{k}")) for k, pid in enumerate(ids)]
    assert restore(reg, [ID, *POSTS], rows)[0]["posts"] == posts


def test_child_ids_compare_by_json_text(reg):
    rows = [user(1, (pid, str(k))) for k, pid in enumerate([1, 1.0, "1", True, 1])]
    posts = restore(reg, [ID, *POSTS], rows)[0]["posts"]
    assert [(type(p["_id"]), p["title"]) for p in posts] == [
        (int, "0"), (float, "1"), (str, "2"), (bool, "3")]


def test_row_joins_a_child_through_any_non_null_column(reg):
    rows = [user(1, ("p1", None)), user(1, (None, None)), user(1, (None, "lonely"))]
    assert restore(reg, [ID, *POSTS], rows)[0]["posts"] == [{"_id": "p1"}, {"title": "lonely"}]


def test_relation_columns_missing_from_rows(reg):
    assert restore(reg, [ID, *POSTS, *OWNER], [{"_id": 1}]) == [
        {"_id": 1, "posts": []}]


def test_one_relation_takes_its_first_child(reg):
    rows = [user(1, owner=("o2", "b")), user(1, owner=("o1", "a"))]
    assert restore(reg, [ID, *OWNER], rows)[0]["owner"] == {"_id": "o2", "name": "b"}


def test_relation_replaces_a_plain_value_of_the_same_name(reg):
    rows = [user(1, ("p1", "a"), posts="flat")]
    assert restore(reg, [ID, col("posts"), *POSTS], rows)[0]["posts"] == [
        {"_id": "p1", "title": "a"}]


def test_child_nulls_need_always(reg):
    columns = [ID, *POSTS, col("p_n", ["posts", "n"], ones=[False]),
               col("p_cnt", ["posts", "cnt"], ones=[False], always=True)]
    rows = [user(1, ("p1", "a"), p_n=None, p_cnt=None, __present=",n,")]
    assert restore(reg, columns, rows, present="__present")[0]["posts"] == [
        {"_id": "p1", "cnt": None, "title": "a"}]


def test_child_conversions(reg):
    columns = [ID, POSTS[0], col("p_ok", ["posts", "ok"], ones=[False], bool_=True),
               col("p_meta", ["posts", "meta"], ones=[False], json=True)]
    rows = [user(1, ("p1", None), p_ok="1", p_meta='{"n":1.0}')]
    assert restore(reg, columns, rows)[0]["posts"] == [
        {"_id": "p1", "meta": {"n": 1.0}, "ok": True}]


def test_child_identity_is_a_direct_id_column(reg):
    # ["posts", "meta", "_id"] identifies a `meta` child, not a post: posts come by arrival.
    columns = [ID, col("p_meta_id", ["posts", "meta", "_id"], ones=[False, False])]
    rows = [{"_id": 1, "p_meta_id": "m"}, {"_id": 1, "p_meta_id": "m"}]
    assert restore(reg, columns, rows)[0]["posts"] == [
        {"meta": [{"_id": "m"}]}, {"meta": [{"_id": "m"}]}]


def test_relation_column_of_length_one_is_plain(reg):
    assert restore(reg, [ID, col("tags", ["tags"], ones=[False])], [{"_id": 1, "tags": 3}]) == [
        {"_id": 1, "tags": 3}]


NESTED = [
    ID,
    col("p_id", ["posts", "_id"], ones=[False]),
    col("c_id", ["posts", "comments", "_id"], ones=[False, False]),
    col("c_text", ["posts", "comments", "text"], ones=[False, False]),
    col("a_id", ["posts", "author", "_id"], ones=[False, True]),
    col("a_name", ["posts", "author", "name"], ones=[False, True]),
]


def nested_row(uid, pid, cid=None, text=None, aid=None, name=None):
    return {"_id": uid, "p_id": pid, "c_id": cid, "c_text": text, "a_id": aid, "a_name": name}


def test_two_levels(reg):
    rows = [
        nested_row(1, "p1", "c1", "hi", "a1", "Ann"),
        nested_row(1, "p1", "c2", "yo", "a1", "Ann"),
        nested_row(1, "p2", None, None, None, None),
        nested_row(2, None),
        nested_row(1, "p1", "c1", "hi", "a1", "Ann"),
    ]
    assert restore(reg, NESTED, rows) == [
        {"_id": 1, "posts": [
            {"_id": "p1", "author": {"_id": "a1", "name": "Ann"},
             "comments": [{"_id": "c1", "text": "hi"}, {"_id": "c2", "text": "yo"}]},
            {"_id": "p2", "comments": []},
        ]},
        {"_id": 2, "posts": []},
    ]


def test_same_child_id_under_different_parents(reg):
    rows = [nested_row(1, "p1", "c1", "x"), nested_row(1, "p2", "c1", "y")]
    posts = restore(reg, NESTED, rows)[0]["posts"]
    assert [p["comments"] for p in posts] == [[{"_id": "c1", "text": "x"}],
                                               [{"_id": "c1", "text": "y"}]]


@pytest.mark.parametrize("ones, one, posts_one, author_one", [
    ([False, True], False, False, True),
    ([True, False], False, True, False),
    ([False], True, False, True),
    ([], True, True, True),
    ([], False, False, False),
], ids=["many then one", "one then many", "short ones fall back", "no ones, one",
        "no ones, many"])
def test_one_or_many_by_depth(reg, ones, one, posts_one, author_one):
    column = dict(col("a_name", ["posts", "author", "name"], ones=[False]), ones=ones, one=one)
    rows = [{"_id": 1, "a_name": "Ann"}]
    posts = restore(reg, [ID, column], rows)[0]["posts"]
    author = {"name": "Ann"} if author_one else [{"name": "Ann"}]
    assert posts == ({"author": author} if posts_one else [{"author": author}])


def test_ones_absent_defaults_to_one(reg):
    column = {"alias": "o_name", "path": ["owner", "name"], "isArray": True, "one": True}
    assert reg.restore_rows({"columns": [ID, column]}, [{"_id": 1, "o_name": "x"}]) == [
        {"_id": 1, "owner": {"name": "x"}}]


def test_many_rows(reg):
    rows = [user(u, (f"p{u}-{k}", "t")) for u in range(2000) for k in range(5)]
    docs = restore(reg, [ID, *POSTS], rows)
    assert len(docs) == 2000
    assert [d["_id"] for d in docs] == list(range(2000))
    assert all([p["_id"] for p in d["posts"]] == [f"p{d['_id']}-{k}" for k in range(5)]
               for d in docs)


def test_overlong_path_is_refused(reg):
    column = col("deep", ["x"] * 1025)
    with pytest.raises(RuntimeError) as e:
        restore(reg, [ID, column], [{"_id": 1, "deep": 1}])
    assert str(e.value) == "rowShape 列 deep 的 path 超过 1024 段"


# ---- binding ----


def test_signature_and_arguments(reg):
    assert Registry.restore_rows.__text_signature__ == "($self, shape, rows)"
    assert (Registry.restore_rows.__doc__ or "") == ""
    assert reg.restore_rows(rows=[{"_id": 1}], shape=shape(ID)) == [{"_id": 1}]
    with pytest.raises(TypeError):
        reg.restore_rows(shape(ID))
    with pytest.raises(TypeError) as e:
        reg.restore_rows(shape(ID), [{"_id": {1, 2}}])
    assert str(e.value) == "不支持的 Python 类型（需为 None/bool/int/float/str/list/tuple/dict）"


# ---- the fast path over the host's own objects and the converting path agree ----


class RowList(list):
    """A list subclass takes the converting path; a plain list the fast one."""


class Key(str):
    pass


class Row(dict):
    pass


KIDS = col("kids__id", ["kids", "_id"], ones=[False])
KID_NAME = col("kids_name", ["kids", "name"], ones=[False])


@pytest.mark.parametrize("value", [
    float("nan"), float("inf"), -0.0, 1.0, 2**63, 2**64, -(2**63) - 1, 10**30, True, "é\u2603",
    "", None, [1, {"b": 2.0}], {"z": 1, "a": None},
], ids=repr)
def test_fast_and_converting_paths_agree(reg, value):
    rows = [{"_id": 1, "name": value, "kids__id": -0.0, "kids_name": value},
            {"_id": 1, "name": "other", "kids__id": 0.0, "kids_name": value}]
    columns = [ID, col("name"), KIDS, KID_NAME]
    assert restore(reg, columns, rows) == restore(reg, columns, RowList(rows))
    assert repr(restore(reg, columns, rows)) == repr(restore(reg, columns, RowList(rows)))


@pytest.mark.parametrize("rows, error", [
    ([{"_id": 1, "name": {1, 2}}], TypeError),
    ([{"_id": 1, "name": 10**400}], TypeError),
    ([{"_id": 1, "name": "\ud800"}], UnicodeEncodeError),
    ([{"_id": 1, "name": b"x"}], TypeError),
])
def test_fast_and_converting_paths_fail_alike(reg, rows, error):
    columns = [ID, col("name")]
    with pytest.raises(error) as fast:
        restore(reg, columns, rows)
    with pytest.raises(error) as slow:
        restore(reg, columns, RowList(rows))
    assert str(fast.value) == str(slow.value)


def test_subclassed_rows_and_keys_restore_the_same(reg):
    columns = [ID, col("name")]
    plain = [{"_id": 1, "name": "a"}]
    assert restore(reg, columns, [Row({Key("_id"): 1, Key("name"): "a"})]) == \
        restore(reg, columns, plain)
    assert restore(reg, columns, ({"_id": 1, "name": "a"},)) == restore(reg, columns, plain)


def test_row_values_are_reused_and_gc_state_is_kept(reg):
    import gc

    name = "a fairly long name that is not interned"
    enabled = gc.isenabled()
    docs = restore(reg, [ID, col("name")], [{"_id": 1, "name": name}])
    assert docs[0]["name"] is name
    assert gc.isenabled() is enabled
    gc.disable()
    try:
        restore(reg, [ID, col("name")], [{"_id": 1, "name": name}])
        assert gc.isenabled() is False
    finally:
        if enabled:
            gc.enable()


@pytest.mark.parametrize("present, expected", [
    (",_id,title,", [{"_id": "p1", "title": None}]),
    (",_id,", [{"_id": "p1"}]),
    (None, [{"_id": "p1"}]),
])
def test_related_documents_keep_their_own_explicit_nulls(reg, present, expected):
    columns = [ID, col("p_id", ["posts", "_id"], ones=[False]),
               col("p_title", ["posts", "title"], ones=[False]),
               col("p_present", ["posts", "__present"], ones=[False])]
    rows = [{"_id": 1, "p_id": "p1", "p_title": None, "p_present": present}]
    assert restore(reg, columns, rows) == [{"_id": 1, "posts": expected}]


# ---- wide shapes ----


def reference_document(columns, row):
    import copy

    """The root document as the columns write it one after the other, in shape order."""
    doc = {}
    for c in columns:
        value = row.get(c["alias"])
        target = doc
        for key in c["path"][:-1]:
            target = target.setdefault(key, {})
            if not isinstance(target, dict):
                break
        else:
            if value is not None:
                target[c["path"][-1]] = copy.deepcopy(value)
    return doc


def sorted_keys(value):
    """Byte order of keys at every level, as restored documents hold them."""
    if isinstance(value, dict):
        return {k: sorted_keys(value[k]) for k in sorted(value, key=lambda k: k.encode())}
    return value


def wide_columns(width, seed):
    import random

    rnd = random.Random(seed)
    columns = [ID]
    for i in range(width):
        head = f"h{rnd.randrange(width // 50 + 1)}"
        depth = rnd.choice([0, 1, 1, 2])
        path = [head] + [f"k{rnd.randrange(40)}" for _ in range(depth)]
        columns.append(col(f"c{i}", path))
    rnd.shuffle(columns)
    return columns


@pytest.mark.parametrize("width, seed", [(3000, 1), (3000, 2), (20000, 3)])
def test_many_aliases_restore_as_shape_order_writes_them(reg, width, seed):
    # Many distinct aliases, paths that share heads, repeat each other and run through values
    # written before or after them; some values null, some objects (a longer path written
    # later enters them, one written earlier does not).
    columns = wide_columns(width, seed)
    row = {c["alias"]: (None if i % 7 == 0 else {"v": i} if i % 5 == 0 else i)
           for i, c in enumerate(columns)}
    row["_id"] = 1
    expected = sorted_keys(reference_document(columns, row))
    for rows in ([row], RowList([row])):
        docs = restore(reg, columns, rows)
        assert docs == [expected]
        assert repr(docs) == repr([expected])


# ---- rows as sequences: one value per distinct alias, in the order the columns first name
# them, then the presence alias when no column names it (what a DB-API cursor returns) ----


class RowTuple(tuple):
    """A tuple subclass takes the converting path."""


SEQUENCE_SHAPES = [
    pytest.param([ID, col("name"), col("age")], "__present",
                 [("u1", "a", None, ",_id,name,age,"), ("u2", None, 3, ",_id,")], id="flat"),
    pytest.param([ID, col("flag", bool_=True), col("doc", json=True),
                  col("city", ["profile", "city"])], "",
                 [("u1", 1, '{"b": 1, "a": [2]}', "Oslo"), ("u2", "0", "not json", None)],
                 id="converted"),
    pytest.param([ID, col("name"), KIDS, KID_NAME], "__present",
                 [("u1", "a", "k1", "x", ",_id,name,"), ("u1", "a", "k2", None, ",_id,name,"),
                  ("u2", "b", None, None, ",_id,")], id="relation"),
    # flat shapes fold row by row: repeated identities (adjacent or not, null ones too) keep
    # their first row, a short row lacks its last aliases, a later container or an int past
    # 64 bits sends the whole run to the other paths
    pytest.param([ID, col("name"), col("age")], "__present",
                 [("u1", "a", 1, ",_id,"), ("u2", None, 2, ",_id,name,"), ("u1", "b", 3, ""),
                  ("u1", "c", 4, ""), (None, "n", 5, ""), (None, "m", 6, ""), ("u3",),
                  ("u4", "d", 7.5, ",_id,")], id="flat repeated identities"),
    pytest.param([ID, col("flag", bool_=True), col("doc", json=True), col("n")], "",
                 [("u1", 1, '{"b": 1, "a": [2]}', 2**63), ("u2", "0", "not json", -0.0),
                  ("u3", None, "null", float("nan")), ("u4", 2, "[true]", 10**30)],
                 id="flat converted"),
    pytest.param([ID, col("name")], "",
                 [(f"u{i % 37}", f"n{i}") for i in range(90)] + [("u90", [1, {"a": 2}])],
                 id="flat, container in the last row"),
    # an alias named twice has one slot; the presence alias among the columns has its own
    pytest.param([ID, col("name"), col("name", ["again"]), col("__present")], "__present",
                 [("u1", "a", ",_id,name,")], id="repeated alias"),
]


def as_dicts(columns, present, rows):
    aliases = list(dict.fromkeys([c["alias"] for c in columns] + ([present] if present else [])))
    return [dict(zip(aliases, row)) for row in rows]


@pytest.mark.parametrize("columns, present, rows", SEQUENCE_SHAPES)
@pytest.mark.parametrize("wrap", [
    pytest.param(lambda rows, dicts: rows, id="tuples"),
    pytest.param(lambda rows, dicts: [list(r) for r in rows], id="lists"),
    pytest.param(lambda rows, dicts: RowList(rows), id="converted"),
    pytest.param(lambda rows, dicts: [RowTuple(r) for r in rows], id="tuple subclass"),
    pytest.param(lambda rows, dicts: rows[:1] + dicts[1:], id="mixed"),
])
def test_sequence_rows_restore_as_dict_rows_do(reg, columns, present, rows, wrap):
    dicts = as_dicts(columns, present, rows)
    expected = restore(reg, columns, dicts, present=present)
    got = restore(reg, columns, wrap(rows, dicts), present=present)
    assert got == expected
    assert repr(got) == repr(expected)


@pytest.mark.parametrize("row, expected", [
    # a short row lacks its last aliases; values past the slots are not read
    (("u1",), {"_id": "u1"}),
    (("u1", "a"), {"_id": "u1", "name": "a"}),
    (("u1", "a", None, ",_id,name,", "extra", 5), {"_id": "u1", "name": "a"}),
    ((), {}),
])
def test_sequence_rows_of_other_lengths(reg, row, expected):
    columns = [ID, col("name"), col("age")]
    assert restore(reg, columns, [row], present="__present") == [expected]
    assert restore(reg, columns, RowList([row]), present="__present") == [expected]


@pytest.mark.parametrize("rows, error", [
    ([("u1", {1, 2})], TypeError),
    ([("u1", "a", ",_id,", b"x")], TypeError),
    ([("u1", "\ud800")], UnicodeEncodeError),
])
def test_sequence_rows_fail_as_their_values_do(reg, rows, error):
    # every value of the row is converted, read or not
    columns = [ID, col("name")]
    with pytest.raises(error) as fast:
        restore(reg, columns, rows, present="__present")
    with pytest.raises(error) as slow:
        restore(reg, columns, RowList(rows), present="__present")
    assert str(fast.value) == str(slow.value)
