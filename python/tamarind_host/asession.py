"""The session for asyncio services: `Session`'s calls, awaited, over an asynchronous adapter.

    db = await aconnect("postgresql://app@db.internal/app")
    session = AsyncSession(registry, db)
    docs = await session.query("User { name }")

The steps are `SessionRoad`'s, shared with `Session`; only the way the database is reached
differs. Asynchronous computed columns are awaited in the running loop.
"""
from __future__ import annotations

from typing import Any, Callable, Mapping, TypeVar

import tamarind_py

from .adb import AsyncDatabase
from .road import Road, adrive
from .session import AsyncFn, SessionRoad

T = TypeVar("T")


class AsyncSession(SessionRoad):
    """A registry and an asynchronous adapter (`adb.aconnect`); the methods of `Session`,
    as coroutines. One session runs one call at a time, as its connection does."""

    db: AsyncDatabase

    def __init__(self, registry: tamarind_py.Registry, db: AsyncDatabase,
                 async_fns: Mapping[str, AsyncFn] | None = None, *,
                 clock: Callable[[], int] | None = None,
                 new_id: Callable[[str], str] | None = None):
        super().__init__(registry, db, async_fns, clock=clock, new_id=new_id)

    async def _drive(self, road: Road[T]) -> T:
        return await adrive(self.db, road)

    # -- reads

    async def query(self, gql: str, params: dict | None = None,
                    ctx: dict | None = None) -> list[dict]:
        return await self._drive(self._query(gql, params, ctx))

    async def query_one(self, gql: str, params: dict | None = None,
                        ctx: dict | None = None) -> dict | None:
        return await self._drive(self._query_one(gql, params, ctx))

    async def query_with_count(self, gql: str, params: dict | None = None,
                               ctx: dict | None = None) -> dict:
        return await self._drive(self._query_with_count(gql, params, ctx))

    async def count(self, model: str, filter: dict | None = None,
                    ctx: dict | None = None) -> int:
        return await self._drive(self._count(model, filter, ctx))

    async def exists(self, model: str, condition: dict | None = None,
                     ctx: dict | None = None) -> bool:
        return await self._drive(self._exists(model, condition, ctx))

    # -- writes: each in one transaction, so a failure leaves nothing written

    async def insert(self, model: str, data: dict, ctx: dict | None = None) -> dict:
        return await self._drive(self._insert(model, data, ctx))

    async def insert_many(self, model: str, docs: list[dict],
                          ctx: dict | None = None) -> list[dict]:
        return await self._drive(self._insert_many(model, docs, ctx))

    async def update(self, model: str, condition: dict | None, data: dict,
                     ctx: dict | None = None, options: dict | None = None) -> dict | None:
        return await self._drive(self._update(model, condition, data, ctx, options))

    async def upsert(self, model: str, condition: dict, data: dict, ctx: dict | None = None,
                     options: dict | None = None) -> dict | None:
        return await self._drive(self._upsert(model, condition, data, ctx, options))

    async def mutate(self, model: str, data: dict, ctx: dict | None = None) -> dict:
        return await self._drive(self._mutate(model, data, ctx))

    async def update_many(self, model: str, condition: dict, data: dict,
                          ctx: dict | None = None) -> int:
        return await self._drive(self._update_many(model, condition, data, ctx))

    async def remove(self, model: str, condition: dict, ctx: dict | None = None) -> int:
        return await self._drive(self._remove(model, condition, ctx))

    # -- the steps one at a time

    async def run_write(self, command: Mapping[str, Any]) -> tuple[list[dict], int]:
        return await self._drive(self._run_write(command))

    async def finish(self, plan: Mapping[str, Any], items: list[dict],
                     ctx: dict | None = None) -> list[dict]:
        return await self._drive(self._finish(plan, items, ctx))

    async def run_plan(self, plan: Mapping[str, Any]) -> list[dict]:
        return await self._drive(self._run_plan(plan))

    async def run_count(self, command: Mapping[str, Any]) -> int:
        return await self._drive(self._run_count(command))

    async def run_command(self, command: Mapping[str, Any]) -> list[dict]:
        return await self._drive(self._run_command(command))
