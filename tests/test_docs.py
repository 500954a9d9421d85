"""Every code block of the documentation (README.md and docs/*.md) runs.

On each page, in order and in one namespace: ```python blocks are executed
and ```pycon blocks run as doctests, so what a page prints is what its text
shows. ```bash blocks, and the files a page includes, may only name files
that exist. A block preceded by an HTML comment is run differently:

    <!-- docs-test: mpiexec -n 2 -->     a standalone script, run under mpiexec
"""

import dataclasses
import doctest
import inspect
import os
import pathlib
import re
import shutil
import subprocess
import sys

import pytest

import kelvarin

ROOT = pathlib.Path(__file__).resolve().parents[1]
DOCS = ROOT / "docs"
PAGES = [ROOT / "README.md", *sorted(DOCS.glob("*.md"))]


FENCE = re.compile(r"^(?P<indent> *)(?P<fence>`{3,})(?P<info>[^`]*)$")
MARK = re.compile(r"<!--\s*docs-test:\s*(?P<mark>.*?)\s*-->")


@dataclasses.dataclass
class Block:
    page: pathlib.Path
    line: int  # of the opening fence, counted from 1
    lang: str  # the info string's first word: python, pycon, bash, {literalinclude}, ...
    arg: str  # the rest of the info string
    text: str
    mark: str | None  # the docs-test comment just before the block

    @property
    def where(self):
        page = self.page.relative_to(ROOT) if self.page.is_relative_to(ROOT) else self.page.name
        return f"{page}:{self.line}"


def blocks(page):
    lines = page.read_text().splitlines()
    found, i, mark = [], 0, None
    while i < len(lines):
        m = MARK.search(lines[i])
        if m:
            mark = m["mark"]
            i += 1
            continue
        f = FENCE.match(lines[i])
        if not f:
            if lines[i].strip():
                mark = None
            i += 1
            continue
        info = f["info"].strip().split(None, 1) or [""]
        end = i + 1
        while end < len(lines) and not re.match(rf"^ *{f['fence']}`*\s*$", lines[end]):
            end += 1
        indent = len(f["indent"])
        body = "\n".join(line[indent:] for line in lines[i + 1:end])
        found.append(Block(page, i + 1, info[0], info[1] if len(info) > 1 else "", body + "\n", mark))
        i, mark = end + 1, None
    return found


def _mpiexec():
    here = pathlib.Path(sys.executable).with_name("mpiexec")
    found = str(here) if here.exists() else shutil.which("mpiexec")
    assert found, "mpiexec not found: install the test extra (mpi4py and mpich)"
    return found


def _environment():
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(
        filter(None, [str(pathlib.Path(kelvarin.__file__).parents[1]), env.get("PYTHONPATH")]))
    return env


def _run_under_mpiexec(block, tmp_path):
    ranks = re.fullmatch(r"mpiexec -n (\d+)", block.mark)
    assert ranks, f"{block.where}: write the mark as 'mpiexec -n N'"
    script = tmp_path / f"block_{block.line}.py"
    script.write_text(block.text)
    done = subprocess.run([_mpiexec(), "-n", ranks[1], sys.executable, str(script)], env=_environment(),
                          capture_output=True, text=True, timeout=300, cwd=ROOT)
    assert done.returncode == 0, f"{block.where} under mpiexec:\n{done.stdout}\n{done.stderr}"


def _run_doctest(block, namespace):
    parser = doctest.DocTestParser()
    test = parser.get_doctest(block.text, namespace, block.where, str(block.page), block.line)
    runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS | doctest.NORMALIZE_WHITESPACE)
    report = []
    runner.run(test, out=report.append, clear_globs=False)
    namespace.update(test.globs)  # DocTest ran on a copy: later blocks see its names
    assert runner.failures == 0, "".join(report)
    return len(test.examples)


def _run_page(page, tmp_path):
    namespace = {"__name__": f"docs_{page.stem}"}
    ran = 0
    for block in blocks(page):
        if block.lang not in ("python", "pycon"):
            continue
        if block.mark and block.mark.startswith("mpiexec"):
            _run_under_mpiexec(block, tmp_path)
        elif block.lang == "python":
            exec(compile(block.text, block.where, "exec"), namespace)
        else:
            assert _run_doctest(block, namespace) > 0, f"{block.where}: a pycon block with no >>> example"
        ran += 1
    return ran


@pytest.mark.parametrize("page", PAGES, ids=lambda p: str(p.relative_to(ROOT)))
def test_code_blocks_run(page, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)  # files a page writes land here
    monkeypatch.setenv("MPLBACKEND", "Agg")  # plots go to files, never to a window
    _run_page(page, tmp_path)  # a block that raises or prints otherwise fails here


# a path the bash blocks and includes may name: anything under the checkout's
# own top-level folders
REPO_PATH = re.compile(r"(?<![\w./-])((?:scripts|examples|bench|tests|docs|src|python|stubs)/[\w./-]*\w)")


def test_bash_blocks_and_includes_name_files_that_exist():
    missing = []
    for page in PAGES:
        for block in blocks(page):
            if block.lang == "bash":
                for path in REPO_PATH.findall(block.text):
                    if path.startswith("docs/_build"):  # what the docs command makes
                        continue
                    if not (ROOT / path).exists():
                        missing.append(f"{block.where}: {path}")
            elif block.lang.startswith("{literalinclude"):
                if not (page.parent / block.arg.strip()).exists():
                    missing.append(f"{block.where}: {block.arg.strip()}")
    assert not missing, "\n".join(missing)


def test_pages_name_no_path_of_a_machine():
    for page in PAGES:
        text = page.read_text()
        assert not re.search(r"(?<![\w.])/(work|home|root|tmp|opt)/", text), page


def test_every_public_name_is_in_the_api_reference():
    import kelvarin.preconditioners

    api = (DOCS / "api.rst").read_text()
    listed = set(re.findall(r"^   (\w+)$", api, re.M))
    assert set(kelvarin.__all__) <= listed
    assert set(kelvarin.preconditioners.__all__) <= listed


def test_a_doctest_that_prints_something_else_fails(tmp_path):
    # the runner itself: a wrong expected output must not pass
    page = tmp_path / "page.md"
    page.write_text("```pycon\n>>> 1 + 1\n3\n```\n")
    with pytest.raises(AssertionError, match="Expected"):
        _run_page(page, tmp_path)


def test_marks_and_order_are_read(tmp_path):
    page = tmp_path / "page.md"
    page.write_text("```python\nx = 2\n```\n\ntext\n\n<!-- docs-test: mpiexec -n 2 -->\n"
                    "```python\nprint(1)\n```\n\n```pycon\n>>> x * 3\n6\n```\n")
    found = blocks(page)
    assert [(b.lang, b.mark) for b in found] == [("python", None), ("python", "mpiexec -n 2"),
                                                 ("pycon", None)]


def _docs_checkout(tmp_path):
    """The docs script in a checkout of its own, with a one-page site."""
    (tmp_path / "scripts").mkdir(parents=True)
    shutil.copy(ROOT / "scripts" / "build-docs.sh", tmp_path / "scripts")
    (tmp_path / "docs").mkdir()
    (tmp_path / "docs" / "conf.py").write_text('extensions = ["myst_parser"]\n')
    (tmp_path / "docs" / "index.md").write_text("# One page\n")
    return tmp_path


def _run_docs_script(checkout, path_python):
    """build-docs.sh with `path_python`'s directory first on PATH, as an
    activated environment puts it."""
    env = {k: v for k, v in os.environ.items() if k != "PYTHON"}
    env["PATH"] = os.pathsep.join([str(pathlib.Path(path_python).parent), env.get("PATH", "")])
    return subprocess.run(["bash", str(checkout / "scripts" / "build-docs.sh")], env=env,
                          capture_output=True, text=True, timeout=600)


def test_docs_script_without_sphinx_says_one_command(tmp_path):
    checkout = _docs_checkout(tmp_path / "checkout")
    subprocess.run([sys.executable, "-m", "venv", "--without-pip", str(tmp_path / "env")], check=True)
    done = _run_docs_script(checkout, tmp_path / "env" / "bin" / "python")
    assert done.returncode == 1 and not (checkout / "docs" / "_build").exists()
    commands = [line.strip() for line in done.stderr.splitlines() if "install" in line and line.startswith(" ")]
    assert commands == ['pip install ".[docs]"'], done.stderr
    assert "setup-venv" not in done.stderr


def test_docs_script_takes_the_active_environment(tmp_path):
    pytest.importorskip("sphinx")
    pytest.importorskip("myst_parser")
    pytest.importorskip("numpydoc")
    pytest.importorskip("furo")
    checkout = _docs_checkout(tmp_path)
    done = _run_docs_script(checkout, sys.executable)  # no .venv in this checkout
    assert done.returncode == 0, done.stderr
    assert (checkout / "docs" / "_build" / "html" / "index.html").is_file()
    assert done.stdout.strip().endswith(f"(built with {shutil.which('python', path=str(pathlib.Path(sys.executable).parent))})")
