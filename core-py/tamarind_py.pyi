# Type stubs of the extension module. The aliases and TypedDicts below exist only for type
# checkers: import them under `if typing.TYPE_CHECKING:`.
import builtins
from collections.abc import Callable, Mapping, Sequence
from typing import Any, Literal, TypeAlias, TypedDict, final, type_check_only

# What the module returns: lists and dicts with string keys, at any depth.
JsonValue: TypeAlias = None | bool | int | float | str | list[JsonValue] | dict[str, JsonValue]

# What the module accepts. Covariant containers, so that a dict[str, int] or a list[dict[str, str]]
# is accepted; at run time only list, tuple and dict (and their subclasses) convert, any other
# sequence or mapping raises TypeError.
JsonArg: TypeAlias = None | bool | int | float | str | Sequence[JsonArg] | Mapping[str, JsonArg]

# A caller context: any mapping, so that system_context() and the host's own TypedDicts pass.
_Ctx: TypeAlias = Mapping[str, object] | None

@type_check_only
class InsertRun(TypedDict):
    text: str
    rows: list[tuple[None | bool | int | float | str, ...]]
    types: frozenset[type]
    wide: bool

@type_check_only
class InsertRows(TypedDict):
    stmts: list[InsertRun]
    returns: list[dict[str, Any]]

@type_check_only
class SystemContext(TypedDict):
    internal: bool

@type_check_only
class QueryPlan(TypedDict):
    collection: str
    mode: Literal["find", "two_phase", "aggregate"]
    commands: list[dict[str, Any]]
    postprocess: dict[str, Any] | None
    sort: dict[str, Any] | None

@type_check_only
class PagedQueryPlan(QueryPlan):
    countCommand: dict[str, Any]
    page: int | float
    pageSize: int | float
    hasMore: bool

@type_check_only
class PageNumbers(TypedDict):
    page: int | float
    pageSize: int | float

@type_check_only
class BuiltPipeline(TypedDict):
    tokens: list[dict[str, str]]
    ast: dict[str, Any]
    pipeline: list[dict[str, Any]]
    projection: dict[str, Any] | None

@type_check_only
class SqlStatement(TypedDict):
    isWrite: bool
    params: list[JsonValue]
    returning: list[str]
    rowShape: dict[str, Any] | None
    text: str

@type_check_only
class Translation(TypedDict):
    backend: Literal["mysql", "postgres", "sqlite"]
    stmts: list[SqlStatement]
    unsupported: list[JsonValue]
    warnings: list[str]

@type_check_only
class RawStatement(TypedDict):
    sql: str
    params: list[JsonValue]
    isWrite: bool

@type_check_only
class Items(TypedDict):
    items: list[Any]

@type_check_only
class PreparedItems(TypedDict):
    fnRefs: list[str]
    items: list[Any]

@type_check_only
class ProcessedDoc(TypedDict):
    doc: Any

@type_check_only
class RelDep(TypedDict):
    fields: list[str]
    name: str

@type_check_only
class InjectedDepends(TypedDict):
    ast: dict[str, Any]
    injectInfo: dict[str, Any]
    relDeps: list[RelDep]

@type_check_only
class FetchUnit(TypedDict):
    commands: list[dict[str, Any]]
    key: str
    mode: Literal["find", "two_phase", "aggregate"]
    model: str
    namespace: str | None
    sort: dict[str, Any] | None
    source: str

@type_check_only
class JoinEdge(TypedDict):
    cardinality: str
    foreign: str
    foreignAdded: bool
    key: str
    local: str
    localAdded: bool
    parent: str
    path: list[str]
    rel: str

@type_check_only
class JoinSpec(TypedDict):
    edges: list[JoinEdge]
    type: Literal["hash"]

@type_check_only
class Degraded(TypedDict):
    code: str
    hint: str
    layer: Literal["federation"]
    message: str

@type_check_only
class FederatedPlan(TypedDict):
    degraded: list[Degraded]
    join: JoinSpec
    kind: Literal["federated"]
    maxRowsPerSource: int
    postprocess: dict[str, Any] | None
    root: str
    sources: list[FetchUnit]
    v: int

def system_context() -> SystemContext: ...

@final
class Registry:
    def __init__(self) -> None: ...
    # Schemas and settings.
    def register(self, defn: JsonArg) -> None: ...
    def has(self, name: str) -> bool: ...
    # `list` is a method here, so the builtin is spelt builtins.list in this class.
    def list(self) -> builtins.list[str]: ...
    def set_fn(self, fn_ref: str, callback: Callable[[dict[str, Any]], JsonArg]) -> None: ...
    def clear_fns(self) -> None: ...
    def set_require_context(self, require: bool) -> None: ...
    def require_context(self) -> bool: ...
    def set_profile(self, profile: str) -> None: ...
    def profile(self) -> Literal["standard", "text2query"]: ...
    def schema_datasource(self, schema_name: str) -> str | None: ...
    # Query planning.
    def build_pipeline(
        self, gql: str, params: JsonArg = None, ctx: _Ctx = None
    ) -> BuiltPipeline: ...
    def plan_query(
        self, gql: str, params: JsonArg = None, ctx: _Ctx = None, route_override: JsonArg = None
    ) -> QueryPlan: ...
    def plan_query_one(
        self, gql: str, params: JsonArg = None, ctx: _Ctx = None, route_override: JsonArg = None
    ) -> QueryPlan: ...
    def plan_query_with_count(
        self,
        gql: str,
        params: JsonArg = None,
        ctx: _Ctx = None,
        total: float | None = None,
        route_override: JsonArg = None,
    ) -> PagedQueryPlan: ...
    def resolve_page(self, gql: str, params: JsonArg = None) -> PageNumbers: ...
    def plan_count(
        self, model: str, filter: JsonArg = None, ctx: _Ctx = None, route_override: JsonArg = None
    ) -> dict[str, Any]: ...
    def plan_exists(
        self,
        model: str,
        condition: JsonArg = None,
        route_override: JsonArg = None,
        ctx: _Ctx = None,
    ) -> dict[str, Any]: ...
    def plan_insert(
        self, model: str, data: JsonArg = None, now: int = 0, new_id: str = "",
        ctx: _Ctx = None, route_override: JsonArg = None
    ) -> dict[str, Any]: ...
    def plan_insert_many(
        self, model: str, docs: JsonArg = None, now: int = 0, new_ids: JsonArg = None,
        ctx: _Ctx = None, route_override: JsonArg = None
    ) -> dict[str, Any]: ...
    def plan_insert_rows(
        self, backend: str, model: str, docs: JsonArg = None, now: int = 0,
        new_ids: JsonArg = None, ctx: _Ctx = None
    ) -> InsertRows: ...
    def plan_update(
        self, model: str, condition: JsonArg = None, data: JsonArg = None,
        options: JsonArg = None, now: int = 0, ctx: _Ctx = None,
        probe_found: bool | None = None, probe_doc: JsonArg = None,
        route_override: JsonArg = None
    ) -> dict[str, Any]: ...
    def plan_update_many(
        self, model: str, condition: JsonArg = None, data: JsonArg = None, now: int = 0,
        ctx: _Ctx = None, route_override: JsonArg = None
    ) -> dict[str, Any]: ...
    def plan_remove(
        self, model: str, condition: JsonArg = None, ctx: _Ctx = None,
        probe_found: bool | None = None, probe_doc: JsonArg = None,
        route_override: JsonArg = None
    ) -> dict[str, Any]: ...
    def plan_upsert(
        self, model: str, condition: JsonArg = None, data: JsonArg = None,
        options: JsonArg = None, now: int = 0, new_id: str = "", ctx: _Ctx = None,
        route_override: JsonArg = None
    ) -> dict[str, Any]: ...
    def plan_mutation(
        self, model: str, data: JsonArg = None, now: int = 0, new_ids: JsonArg = None,
        ctx: _Ctx = None, route_override: JsonArg = None
    ) -> dict[str, Any]: ...
    def plan_archive_docs(
        self, model: str, docs: JsonArg = None, now: int = 0, route_override: JsonArg = None
    ) -> dict[str, Any]: ...
    def sorts_by_relation(self, sort: JsonArg = None) -> bool: ...
    def restore_sort_order(self, items: JsonArg, ids: JsonArg, sort: JsonArg = None) -> Items: ...
    # Permissions.
    def can_read(self, model: str, ctx: _Ctx = None) -> bool: ...
    def can_write(self, model: str, ctx: _Ctx = None) -> bool: ...
    def should_inject_owner(self, model: str, ctx: _Ctx = None) -> bool: ...
    def merge_owner_condition(
        self, model: str, ctx: _Ctx = None, condition: JsonArg = None
    ) -> JsonValue: ...
    def readable_fields(self, model: str, ctx: _Ctx = None) -> builtins.list[str] | None: ...
    def readable_relations(self, model: str, ctx: _Ctx = None) -> builtins.list[str] | None: ...
    def writable_fields(self, model: str, ctx: _Ctx = None) -> builtins.list[str] | None: ...
    def filter_writable_data(
        self, model: str, ctx: _Ctx = None, data: JsonArg = None
    ) -> JsonValue: ...
    # Finishing results: defaults, computed columns, trimming.
    def apply_write_defaults(self, model: str, doc: JsonArg) -> JsonValue: ...
    def process_node(self, gql: str, doc: JsonArg, ctx: _Ctx = None) -> ProcessedDoc: ...
    def async_fn_refs(self, model: str, ctx: _Ctx = None) -> builtins.list[str]: ...
    def inject_depends(self, gql: str) -> InjectedDepends: ...
    def strip_dep_injected(self, inject_info: JsonArg, items: JsonArg) -> Items: ...
    def prepare_query(
        self, postprocess: JsonArg, items: JsonArg, ctx: _Ctx = None
    ) -> PreparedItems: ...
    def strip_query(self, postprocess: JsonArg, items: JsonArg, ctx: _Ctx = None) -> Items: ...
    # SQL.
    def dialect_translate(self, backend: str, cmd: JsonArg) -> Translation: ...
    def restore_rows(self, shape: JsonArg, rows: JsonArg) -> builtins.list[dict[str, Any]]: ...
    # Existing databases.
    def schema_from_rows(self, rows: JsonArg, backend: str) -> builtins.list[dict[str, Any]]: ...
    def merge_schema(self, base: JsonArg, overlay: JsonArg) -> builtins.list[JsonValue]: ...
    def raw_stmt_compile(
        self, backend: str, text: str, params: JsonArg = None, is_write: bool | None = None
    ) -> RawStatement: ...
    # Queries across several databases.
    def plan_federated(
        self, gql: str, params: JsonArg = None, ctx: _Ctx = None, ds_config: JsonArg = None
    ) -> FederatedPlan: ...
    def merge_federated(self, plan: JsonArg, results: JsonArg) -> JsonValue: ...
    def resolve_datasource(
        self, schema_name: str, config: JsonArg = None
    ) -> Literal["mongo", "mysql", "postgres", "sqlite"]: ...
