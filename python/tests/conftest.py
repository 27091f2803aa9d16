"""What the package's tests share: a scratch folder under TMPDIR that is
removed when the test ends (pytest's own tmp_path folders outlive a run)."""

import pathlib
import tempfile

import pytest


@pytest.fixture
def scratch():
    with tempfile.TemporaryDirectory(prefix="ruved-test-") as folder:
        yield pathlib.Path(folder)
