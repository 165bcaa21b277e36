import pytest

import sessions
import tamarind_py


@pytest.fixture
def reg():
    return tamarind_py.Registry()


@pytest.fixture(params=sessions.KINDS)
def session_kind(request, monkeypatch):
    """Runs a module's cases on both sessions: for the asynchronous kind the module's `Session`
    makes AsyncSessions over a twin connection (see `sessions`). A module opts in with
    `pytestmark = pytest.mark.usefixtures("session_kind")`."""
    maker = sessions.session_maker(request.param)
    if request.param == "sync":
        yield request.param
        return
    monkeypatch.setattr(request.module, "Session", maker)
    yield request.param
    maker.close()
