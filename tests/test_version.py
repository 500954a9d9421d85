"""kelvarin.__version__: the installed distribution's version when the package
comes from one, the checkout's with a +dev label for a developer build."""

import importlib.metadata
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest
from packaging.version import Version

import kelvarin

CHECKOUT = Path(__file__).resolve().parents[1]
PYPROJECT_VERSION = re.search(r'^version = "([^"]+)"$', (CHECKOUT / "pyproject.toml").read_text(),
                              re.MULTILINE)[1]


def _imported_from_checkout():
    return Path(kelvarin.__file__).resolve().is_relative_to(CHECKOUT / "python")


def test_version_names_where_the_package_came_from():
    assert Version(kelvarin.__version__)
    if _imported_from_checkout():
        assert kelvarin.__version__ == f"{PYPROJECT_VERSION}+dev"
    else:
        assert kelvarin.__version__ == importlib.metadata.version("kelvarin") == PYPROJECT_VERSION


def test_a_developer_build_is_not_taken_for_an_installed_copy(tmp_path):
    """A distribution named kelvarin elsewhere on the path, of another version,
    does not lend its version to the package imported from here."""
    if not _imported_from_checkout():
        pytest.skip("kelvarin is installed, not a developer build")
    other = tmp_path / "site"
    info = other / "kelvarin-9.9.9.dist-info"
    info.mkdir(parents=True)
    (info / "METADATA").write_text("Metadata-Version: 2.1\nName: kelvarin\nVersion: 9.9.9\n")
    (info / "RECORD").write_text("")
    package_root = os.path.dirname(os.path.dirname(kelvarin.__file__))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(other), package_root]))
    done = subprocess.run([sys.executable, "-c", "import kelvarin; print(kelvarin.__version__)"],
                          env=env, capture_output=True, text=True, timeout=120, cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == f"{PYPROJECT_VERSION}+dev"
