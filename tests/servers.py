"""The database servers the tests use, and what an unreachable one means for a test.

With CI=true an unreachable server fails the run; elsewhere its tests are skipped with the reason.
"""
import os

import pytest

from tamarind_host.db import DatabaseError, connect

URLS = {
    "postgres": os.environ.get("TAMARIND_TEST_POSTGRES_URL",
                               "postgresql://postgres@127.0.0.1:5432/test"),
    "mysql": os.environ.get("TAMARIND_TEST_MYSQL_URL", "mysql://root@127.0.0.1:3306/test"),
}


def unavailable(reason):
    if os.environ.get("CI") == "true":
        pytest.fail(reason, pytrace=False)
    pytest.skip(reason)


def unreachable(backend, error):
    return f"{backend} is not reachable ({error}); scripts/services.sh starts it"


def open_server(backend):
    """A connection to the test server of `backend`, or the test fails or skips."""
    try:
        return connect(URLS[backend])
    except (DatabaseError, ImportError) as e:
        unavailable(unreachable(backend, e))
