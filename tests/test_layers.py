"""The package's modules import only downward: the ground (the extension,
the exceptions, the system of a solve, the checks, logging, warnings and
the version), then the collectives and ranks of distributed solves, then
the linear solvers, the preconditioners and the Jacobians, then Newton, with
the package's face on top. Read from the sources, imports inside functions
included, so that no module reaches up or round in a circle."""

import ast
from pathlib import Path

import pytest

import kelvarin

PACKAGE = Path(kelvarin.__file__).resolve().parent

# the floor of each part; a module may import its own part and lower floors
FLOORS = {"ground": 0, "distributed": 1, "linear": 2, "preconditioners": 2, "jacobian": 2,
          "newton": 3, "face": 4}


def part(module):
    """The part of kelvarin.<module>: its subpackage, the face, or the ground."""
    head = module.split(".")[0]
    if head in ("distributed", "linear", "preconditioners", "jacobian", "newton"):
        return head
    return "face" if module in ("", "_config") else "ground"


def modules():
    for path in sorted(PACKAGE.rglob("*.py")):
        parts = path.relative_to(PACKAGE).with_suffix("").parts
        name = ".".join(parts[:-1] if parts[-1] == "__init__" else parts)
        yield name, path, parts[-1] == "__init__"


def imports(name, path, is_package):
    """The package's own modules that the module imports, anywhere in it."""
    here = name.split(".") if name else []
    base = here if is_package else here[:-1]
    for node in ast.walk(ast.parse(path.read_text())):
        if isinstance(node, ast.ImportFrom) and node.level > 0:
            origin = base[:len(base) - (node.level - 1)] if node.level > 1 else base
            target = origin + (node.module.split(".") if node.module else [])
            if node.module is None or not (PACKAGE.joinpath(*target).is_dir()):
                # `from . import x`: x may be a module of that package
                for alias in node.names:
                    sub = target + [alias.name]
                    if (PACKAGE.joinpath(*sub).is_dir() or PACKAGE.joinpath(*sub).with_suffix(".py").exists()
                            or alias.name == "_core"):
                        yield ".".join(sub)
                    elif node.module is not None:
                        yield ".".join(target)
            else:
                yield ".".join(target)
        elif isinstance(node, ast.Import):
            for alias in node.names:
                if alias.name.startswith("kelvarin."):
                    yield alias.name[len("kelvarin."):]


GRAPH = {name: sorted(set(imports(name, path, pkg))) for name, path, pkg in modules()}


@pytest.mark.parametrize("name", sorted(n for n in GRAPH if part(n) != "face"))
def test_imports_only_downward(name):
    up = [t for t in GRAPH[name] if FLOORS[part(t)] > FLOORS[part(name)]
          or (FLOORS[part(t)] == FLOORS[part(name)] and part(t) != part(name))]
    assert not up, f"kelvarin.{name} imports from above or beside its part: {up}"


def test_no_circle():
    done, path = set(), []

    def visit(name):
        if name in path:
            raise AssertionError("import circle: " + " -> ".join(path[path.index(name):] + [name]))
        if name in done:
            return
        path.append(name)
        for target in GRAPH.get(name, ()):
            visit(target)
        path.pop()
        done.add(name)

    for name in GRAPH:
        visit(name)
