"""The README's install steps and its examples, as a new user runs them: one
fresh venv for each of `pip install .`, `".[scipy]"` and `".[amg]"`, the
package from one wheel of this checkout (built once, not three times), each
example run from outside the checkout with only the installed package.

Slow (three venvs filled from the package index), so not part of every run:
it runs when KELVARIN_WHEEL names a wheel to install (.ci/run passes the one
it built) or KELVARIN_INSTALL_TEST=1 asks for a wheel to be built here.
"""

import os
import pathlib
import re
import subprocess
import sys
import sysconfig
import textwrap

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[1]

pytestmark = pytest.mark.skipif(
    not (os.environ.get("KELVARIN_WHEEL") or os.environ.get("KELVARIN_INSTALL_TEST") == "1"),
    reason="slow: set KELVARIN_WHEEL=path/to/wheel or KELVARIN_INSTALL_TEST=1 (.ci/run does)")


def readme_examples():
    """The ```python blocks of the README's Example section, in order."""
    text = (ROOT / "README.md").read_text()
    section = text.split("\n## Example\n", 1)[1].split("\n## ", 1)[0]
    blocks = re.findall(r"^```python\n(.*?)^```", section, re.M | re.S)
    assert len(blocks) == 2, "the README's Example section: a linear solve, then a Newton solve"
    return blocks


def hints(extra):
    return (f'pip install "kelvarin[{extra}]"', f'pip install ".[{extra}]"')


@pytest.fixture(scope="module")
def wheel(tmp_path_factory):
    given = os.environ.get("KELVARIN_WHEEL")
    if given:
        path = pathlib.Path(given).resolve()
        assert path.is_file(), f"KELVARIN_WHEEL={given}: no such file"
    else:
        out = tmp_path_factory.mktemp("wheel")
        subprocess.run([sys.executable, "-m", "pip", "wheel", "-q", "--no-deps", "-w", str(out), str(ROOT)],
                       check=True, timeout=1800)
        (path,) = out.glob("kelvarin-*.whl")
    tag = f"cp{sys.version_info[0]}{sys.version_info[1]}"
    assert f"-{tag}-" in path.name, f"{path.name} is not for this Python ({tag})"
    return path


def fresh_venv(where, wheel, extra):
    """A venv of this Python with the wheel installed as `pip install ".[extra]"` would."""
    subprocess.run([sys.executable, "-m", "venv", str(where)], check=True, timeout=300)
    python = where / "bin" / "python"
    target = str(wheel) + (f"[{extra}]" if extra else "")
    subprocess.run([str(python), "-m", "pip", "install", "-q", target], check=True, timeout=1800)
    return python


def run(python, code, cwd, *args):
    """code as a script run by `python -I` (neither the checkout nor
    PYTHONPATH on sys.path) from cwd; (exit status, stdout, stderr)."""
    script = cwd / "script.py"
    script.write_text(code)
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "PYTHONHOME")}
    env.setdefault("OMP_NUM_THREADS", "2")
    done = subprocess.run([str(python), "-I", str(script), *args], cwd=cwd, env=env, capture_output=True,
                          text=True, timeout=900)
    return done.returncode, done.stdout, done.stderr


def installed_from_venv(python, venv, cwd):
    status, out, err = run(python, "import kelvarin; print(kelvarin.__file__)", cwd)
    assert status == 0, err
    assert pathlib.Path(out.strip()).resolve().is_relative_to(venv.resolve()), out


# the parts of the package that need NumPy only, and the message of each
# function that needs more, checked in a venv of `pip install .`
NUMPY_ONLY = textwrap.dedent("""
    import numpy as np
    import kelvarin
    from kelvarin import preconditioners
    A = np.diag(np.arange(2.0, 22.0)) + 0.1
    b = np.ones(20)
    r = kelvarin.solve(A, b, rtol=1e-12)
    assert r.converged and np.linalg.norm(b - A @ r.x) <= 1e-12 * np.linalg.norm(b)
    x = kelvarin.newton_krylov(lambda x: x**3 - 8.0, np.ones(5), f_tol=1e-12)
    assert np.abs(x**3 - 8.0).max() <= 1e-12
    for call in (lambda: preconditioners.ilu(A), lambda: preconditioners.amg(A),
                 lambda: kelvarin.stencil_sparsity((4, 4))):
        try:
            call()
        except ImportError as e:
            print("ImportError:", e)
        else:
            raise AssertionError("worked without SciPy")
    """)


def test_plain_install(wheel, tmp_path):
    python = fresh_venv(tmp_path / "venv", wheel, None)
    installed_from_venv(python, tmp_path / "venv", tmp_path)
    status, out, err = run(python, NUMPY_ONLY, tmp_path)
    assert status == 0, err
    said = [line for line in out.splitlines() if line.startswith("ImportError:")]
    assert len(said) == 3 and all("SciPy" in line and all(h in line for h in hints("scipy")) for line in said), out


def test_scipy_install(wheel, tmp_path):
    python = fresh_venv(tmp_path / "venv", wheel, "scipy")
    installed_from_venv(python, tmp_path / "venv", tmp_path)
    linear, newton = readme_examples()
    # as written, the linear example needs pyamg: the error says how to get it
    status, out, err = run(python, linear, tmp_path)
    assert status != 0 and "ImportError: kelvarin.preconditioners.amg needs pyamg" in err, err
    assert all(h in err for h in hints("amg")), err
    # with ILU(0) in place of AMG, as the README says for [scipy], both examples run
    assert "preconditioners.amg(L)" in linear
    status, out, err = run(python, linear.replace("preconditioners.amg(L)", "preconditioners.ilu(L)") + newton,
                           tmp_path)
    assert status == 0, err


def test_amg_install(wheel, tmp_path):
    python = fresh_venv(tmp_path / "venv", wheel, "amg")
    installed_from_venv(python, tmp_path / "venv", tmp_path)
    linear, newton = readme_examples()
    status, out, err = run(python, linear + newton, tmp_path)
    assert status == 0, err
    # README command 1's example takes the AMG path, and says so (5 184 unknowns)
    example = (ROOT / "examples" / "bratu.py").read_text()
    status, out, err = run(python, example, tmp_path, "--n", "72", "--cap", "0")
    assert status == 0, err
    assert 'preconditioner="auto" chose amg: 5184 unknowns' in out, out
