"""Prints, one a line, `name==floor` for every requirement of the package and
of the extras given as arguments (followed into the package's own extras)
that applies to the running Python, where floor is the lowest version its
`>=` allows: `python scripts/oldest-requirements.py test > constraints.txt`.
Installing with those constraints tests the floors the package declares.

Needs packaging, and tomli before Python 3.11 (both come with pytest)."""

import pathlib
import sys

from packaging.requirements import Requirement
from packaging.utils import canonicalize_name
from packaging.version import Version

if sys.version_info >= (3, 11):
    import tomllib
else:
    import tomli as tomllib

project = tomllib.loads((pathlib.Path(__file__).parents[1] / "pyproject.toml").read_text())["project"]
name = canonicalize_name(project["name"])


def requirements(extras, seen):
    """The requirements of the package with the given extras, markers evaluated
    for this interpreter; the package's own extras are followed once each."""
    lists = [(None, project["dependencies"])]
    lists += [(e, project["optional-dependencies"][e]) for e in extras if e not in seen]
    seen.update(extras)
    for extra, entries in lists:
        for entry in entries:
            r = Requirement(entry)
            if r.marker is not None and not r.marker.evaluate({"extra": extra or ""}):
                continue
            if canonicalize_name(r.name) == name:
                yield from requirements(sorted(r.extras), seen)
            else:
                yield r


floors = {}
for r in requirements(sys.argv[1:], set()):
    lows = [s.version for s in r.specifier if s.operator == ">="]
    if lows:
        floors.setdefault(canonicalize_name(r.name), []).extend(lows)
for package, lows in sorted(floors.items()):
    print(f"{package}=={max(lows, key=Version)}")
