import pytest

import tamarind_py


@pytest.fixture
def reg():
    return tamarind_py.Registry()
