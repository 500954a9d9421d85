"""The kelvarin package is typed inline (py.typed): a user's file that calls
it is checked by mypy --strict, with the result types mypy infers asserted
both statically and at run time, and a file that misuses a result is
rejected."""

import importlib.util
import os
import subprocess
import sys
import textwrap

import pytest

import kelvarin

pytestmark = pytest.mark.skipif(importlib.util.find_spec("mypy") is None, reason="mypy is not installed")

USER_FILE = textwrap.dedent('''
    import sys
    from typing import Any
    if sys.version_info >= (3, 11):
        from typing import assert_type
    else:
        from typing_extensions import assert_type

    import numpy as np
    from numpy.typing import NDArray

    import kelvarin
    from kelvarin import Progress, ResidualHistory, SolveResult


    def stop_after_fifty(p: Progress) -> bool:
        return p.iteration >= 50


    def matvec(v: NDArray[np.float64]) -> NDArray[np.float64]:
        return np.linspace(1.0, 2.0, v.size) * v


    def main() -> None:
        b = np.ones(100)
        x, info = kelvarin.gmres(matvec, b, rtol=1e-8, restart=20, callback_type="pr_norm")
        assert_type(x, NDArray[Any])
        assert_type(info, int)
        outer: list[tuple[NDArray[Any], NDArray[Any] | None]] = []
        y, info = kelvarin.lgmres(np.diag(np.arange(1.0, 101.0)), b, outer_v=outer, inner_m=10)
        r = kelvarin.solve(matvec, b, method="fgmres", callback=stop_after_fifty)
        assert_type(r, SolveResult)
        assert_type(r.reason, kelvarin.Reason)
        assert_type(r.history, ResidualHistory | None)
        assert isinstance(x, np.ndarray) and isinstance(info, int) and isinstance(r, SolveResult)
        assert r.converged and len(outer) > 0


    main()
''')


def _mypy(tmp_path, source):
    (tmp_path / "user.py").write_text(source)
    env = dict(os.environ, MYPY_CACHE_DIR=str(tmp_path / "cache"))
    package_root = os.path.dirname(os.path.dirname(kelvarin.__file__))
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [package_root, env.get("PYTHONPATH")]))
    env.pop("MYPYPATH", None)
    return subprocess.run([sys.executable, "-m", "mypy", "--strict", "--no-incremental", "user.py"],
                          cwd=tmp_path, env=env, capture_output=True, text=True, timeout=600)


def test_user_file_passes_mypy_strict_and_runs(tmp_path):
    result = _mypy(tmp_path, USER_FILE)
    assert result.returncode == 0, result.stdout + result.stderr
    env = dict(os.environ)
    done = subprocess.run([sys.executable, str(tmp_path / "user.py")], env=env,
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr


@pytest.mark.parametrize("line, message", [
    ("n: int = kelvarin.solve(matvec, b).x", "Incompatible types in assignment"),
    ("kelvarin.solve(matvec, b, method='lsqr')", "incompatible type \"Literal['lsqr']\""),
    ("kelvarin.gmres(matvec, b, None, 1e-5)", "Too many positional arguments"),
])
def test_mypy_rejects_misuse(tmp_path, line, message):
    anchor = "    assert r.converged and len(outer) > 0\n"
    assert anchor in USER_FILE
    source = USER_FILE.replace(anchor, anchor + "    " + line + "\n")
    result = _mypy(tmp_path, source)
    assert result.returncode != 0
    assert message in result.stdout
