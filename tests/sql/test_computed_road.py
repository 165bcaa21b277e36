"""The whole road of a read through Session on every backend: plan, translate, run, restore, then
defaults, synchronous columns, asynchronous columns and the removal of what they needed."""
import asyncio

import pytest

import models
from checks import registry_of, same
from tamarind_host.session import Session

# Every case runs on Session and on AsyncSession.
pytestmark = pytest.mark.usefixtures("session_kind")

SHOP = {"name": "Shop", "collection": "shops", "timestamps": False,
        "fields": {"name": "string", "city": {"type": "string", "default": "nowhere"},
                   "ownerId": "string"},
        "relations": {"owner": {"model": "Keeper", "type": "one", "localField": "ownerId",
                                "foreignField": "_id"},
                      "items": {"model": "Item", "foreignField": "shopId"}},
        "computes": {
            "label": {"fn": True, "type": "string", "depends": ["name", "city"]},
            "stock": {"asyncFn": True, "depends": ["items { qty }"]},
            "ownerCard": {"asyncFn": True, "depends": ["owner"]},
            "margin": {"asyncFn": True, "read": ["creator"], "depends": ["items { price }"]},
        }}
KEEPER = {"name": "Keeper", "collection": "keepers", "timestamps": False,
          "fields": {"name": "string", "phone": {"type": "string", "read": ["staff"]},
                     "createdBy": "string"}}
ITEM = {"name": "Item", "collection": "items", "timestamps": False,
        "fields": {"shopId": "string", "title": "string", "qty": "int", "price": "number",
                   "unit": {"type": "string", "default": "pcs"}},
        "relations": {"shop": {"model": "Shop", "type": "one", "localField": "shopId",
                               "foreignField": "_id"}},
        "computes": {"short": {"fn": True, "type": "string", "depends": ["title"]}}}
DEFNS = [SHOP, KEEPER, ITEM]

DOCS = {
    "Shop": [{"_id": "s1", "name": "Corner", "city": "Porto", "ownerId": "k1", "createdBy": "u1"},
             {"_id": "s2", "name": "Kiosk", "ownerId": "k2"},
             {"_id": "s3", "name": "Stall", "city": None}],
    "Keeper": [{"_id": "k1", "name": "Rui", "phone": "123", "createdBy": "u1"},
               {"_id": "k2", "name": "Ines", "phone": "456"}],
    "Item": [{"_id": "i1", "shopId": "s1", "title": "apple", "qty": 3, "price": 0.5},
             {"_id": "i2", "shopId": "s1", "title": "pear", "qty": 2, "price": 1.25,
              "unit": "kg"},
             {"_id": "i3", "shopId": "s2", "title": "gum", "qty": 10, "price": 0.1}],
}
# The shops' owner column, so that the creator rule has something to test.
SHOP_ROWS = {**SHOP, "fields": {**SHOP["fields"], "createdBy": "string"}}


def sync_fns(reg):
    reg.set_fn("label", lambda s: f"{s['name']} @ {s['city']}")
    # items injected for an asynchronous column carry only what it needs: no title
    reg.set_fn("short", lambda i: (i.get("title") or "")[:2])


SEEN = []


async def stock(shop):
    await asyncio.sleep(0)
    SEEN.append(("stock", shop))
    return sum(i["qty"] for i in shop["items"])


def owner_card(shop):
    SEEN.append(("ownerCard", shop))
    owner = shop["owner"]
    return None if owner is None else f"{owner.get('name')}: {sorted(owner)}"


def margin(shop):
    return round(sum(i["price"] for i in shop["items"]), 2)


ASYNC_FNS = {"stock": stock, "ownerCard": owner_card, "margin": margin}


@pytest.fixture
def shop(db):
    models.load(db, [SHOP_ROWS, KEEPER, ITEM], DOCS)
    reg = registry_of([{**SHOP, "fields": SHOP_ROWS["fields"]}, KEEPER, ITEM])
    sync_fns(reg)
    SEEN.clear()
    return Session(reg, db, ASYNC_FNS)


@pytest.mark.parametrize("gql, params, ctx, want", [
    pytest.param("Shop(sort: @s) { name city label }", {"s": {"name": 1}}, None,
                 [{"_id": "s1", "city": "Porto", "label": "Corner @ Porto", "name": "Corner"},
                  {"_id": "s2", "city": "nowhere", "label": "Kiosk @ nowhere", "name": "Kiosk"},
                  {"_id": "s3", "city": "nowhere", "label": "Stall @ nowhere", "name": "Stall"}],
                 id="default-and-sync-column"),
    pytest.param("Shop(sort: @s) { name stock }", {"s": {"name": 1}}, None,
                 [{"_id": "s1", "name": "Corner", "stock": 5},
                  {"_id": "s2", "name": "Kiosk", "stock": 10},
                  {"_id": "s3", "name": "Stall", "stock": 0}],
                 id="async-column-on-an-unselected-relation"),
    pytest.param("Shop(sort: @s) { name items(sort: @is) { title unit short } stock }",
                 {"s": {"name": 1}, "is": {"title": 1}}, None,
                 [{"_id": "s1", "name": "Corner", "stock": 5,
                   "items": [{"short": "ap", "title": "apple", "unit": "pcs"},
                             {"short": "pe", "title": "pear", "unit": "kg"}]},
                  {"_id": "s2", "name": "Kiosk", "stock": 10,
                   "items": [{"short": "gu", "title": "gum", "unit": "pcs"}]},
                  {"_id": "s3", "name": "Stall", "stock": 0, "items": []}],
                 id="injected-field-removed-from-a-selected-relation"),
    pytest.param("Shop(condition: @c, sort: @s) { name items(sort: @is) { unit shop { city "
                 "label } } }",
                 {"c": {"_id": {"$in": ["s2", "s3"]}}, "s": {"name": 1}, "is": {"title": 1}},
                 None,
                 [{"_id": "s2", "name": "Kiosk", "items": [
                     {"unit": "pcs", "shop": {"city": "nowhere", "label": "Kiosk @ nowhere"}}]},
                  {"_id": "s3", "name": "Stall", "items": []}],
                 id="defaults-and-columns-two-relations-down"),
    pytest.param("Shop(sort: @s, limit: @n) { name ownerCard }", {"s": {"name": 1}, "n": 2},
                 {"userId": "u9", "roles": ["clerk"]},
                 [{"_id": "s1", "name": "Corner",
                   "ownerCard": "Rui: ['_id', 'createdBy', 'name']"},
                  {"_id": "s2", "name": "Kiosk", "ownerCard": "Ines: ['_id', 'name']"}],
                 id="whole-relation-reaches-the-function-trimmed-by-context"),
    pytest.param("Shop(sort: @s) { name createdBy margin }", {"s": {"name": 1}},
                 {"userId": "u1", "roles": ["clerk"]},
                 [{"_id": "s1", "createdBy": "u1", "margin": 1.75, "name": "Corner"},
                  {"_id": "s2", "name": "Kiosk"}, {"_id": "s3", "name": "Stall"}],
                 id="async-result-trimmed-per-document"),
    # The owner rule reads createdBy: a query that does not fetch it shows the column to nobody.
    pytest.param("Shop(sort: @s) { name margin }", {"s": {"name": 1}},
                 {"userId": "u1", "roles": ["clerk"]},
                 [{"_id": "s1", "name": "Corner"}, {"_id": "s2", "name": "Kiosk"},
                  {"_id": "s3", "name": "Stall"}],
                 id="owner-rule-without-its-field-refuses"),
    pytest.param("Shop(sort: @s) { name margin }", {"s": {"name": 1}}, {"roles": ["admin"]},
                 [{"_id": "s1", "margin": 1.75, "name": "Corner"},
                  {"_id": "s2", "margin": 0.1, "name": "Kiosk"},
                  {"_id": "s3", "margin": 0, "name": "Stall"}],
                 id="admin-sees-async-result"),
])
def test_road(shop, gql, params, ctx, want):
    same(shop.query(gql, params, ctx), want)


def test_functions_get_what_they_depend_on(shop):
    shop.query("Shop(condition: @c) { name stock ownerCard }", {"c": {"_id": "s1"}})
    by_name = dict(SEEN)
    # only the fields the asynchronous columns depend on: qty and price of the items (stock
    # and margin read the one relation), the whole owner
    assert sorted(i["qty"] for i in by_name["stock"]["items"]) == [2, 3]
    assert all(set(i) == {"price", "qty"} for i in by_name["stock"]["items"])
    assert set(by_name["ownerCard"]["owner"]) == {"_id", "createdBy", "name", "phone"}


def test_query_one_and_paging_finish_too(shop):
    one = shop.query_one("Shop(condition: @c) { name label stock }", {"c": {"_id": "s2"}})
    assert one == {"_id": "s2", "label": "Kiosk @ nowhere", "name": "Kiosk", "stock": 10}
    page = shop.query_with_count("Shop(sort: @s) { name stock }",
                                 {"s": {"name": -1}, "page": 1, "pageSize": 2})
    assert page["items"] == [{"_id": "s1", "name": "Corner", "stock": 5}]
    assert page["total"] == 3


def test_async_functions_in_a_running_loop(shop, session_kind):
    if session_kind == "async":
        pytest.skip("Session's own entry points for a running loop")
    gql, params = "Shop(sort: @s) { name stock }", {"s": {"name": 1}}

    async def inside():
        with pytest.raises(RuntimeError, match="aquery"):
            shop.query(gql, params)
        return await shop.aquery(gql, params), await shop.aquery_one(gql, params)

    docs, first = asyncio.run(inside())
    assert [d["stock"] for d in docs] == [5, 10, 0] and first == docs[0]


def test_missing_async_function_is_an_error(shop):
    shop.async_fns.pop("stock")
    with pytest.raises(LookupError, match="stock"):
        shop.query("Shop { name stock }")
    # a function whose column the query does not select is not needed
    assert len(shop.query("Shop { name }")) == 3
