#!/usr/bin/env bash
# Installs this package with its test extra into a fresh venv of CPython 3.X
# and runs the test suite there against the installed package:
# `scripts/test-python.sh 3.X [--oldest] [--wheel WHEEL] [pytest args...]`.
#
# The package is built from this checkout, or with --wheel taken from a
# wheel made by scripts/build-wheel.sh. The requirements resolve to what pip
# picks for that Python, or with --oldest to exactly the floors
# pyproject.toml declares for it (every direct requirement of the package and
# of its test extra pinned to its `>=` bound; their own dependencies float).
# The venv is build/python3.X (or build/python3.X-oldest), remade each run.
set -euo pipefail
cd "$(dirname "$0")/.."
usage="usage: test-python.sh 3.X [--oldest] [--wheel WHEEL] [pytest args...]"
version=${1:?$usage}
shift
oldest=
package=.
while [ $# -gt 0 ]; do
    case $1 in
        --oldest) oldest=-oldest; shift ;;
        --wheel) package=$(cd "$(dirname "${2:?$usage}")" && pwd)/$(basename "$2"); shift 2 ;;
        *) break ;;
    esac
done

. scripts/find-python.sh
PY=$(find_python "$version") || { echo "test-python: no CPython $version found (on PATH or in pyenv)" >&2; exit 1; }
venv=build/python$version$oldest
rm -rf "$venv"
"$PY" -m venv "$venv"
"$venv/bin/python" -m pip install -q --upgrade pip

constraints=()
if [ -n "$oldest" ]; then
    # packaging (and tomli before 3.11) read the requirements; pytest needs both anyway
    "$venv/bin/python" -m pip install -q packaging "tomli; python_version<'3.11'"
    "$venv/bin/python" scripts/oldest-requirements.py test > "$venv/oldest.txt"
    constraints=(-c "$venv/oldest.txt")
fi
echo "test-python: installing $(basename "$package")[test] into $venv ($("$venv/bin/python" -VV))"
# binary wheels only for the dependencies: the package itself is the one build
"$venv/bin/python" -m pip install -q --only-binary=:all: --no-binary=kelvarin "${constraints[@]}" "$package[test]"
"$venv/bin/python" -m pip list --format=freeze 2>/dev/null \
    | grep -iE '^(numpy|scipy|matplotlib|mpi4py|mpich|pyamg|pytest|hypothesis|mypy|threadpoolctl)==' \
    | tr '\n' ' ' | sed 's/^/test-python: /; s/ $/\n/'

# The suite must import the installed package, never a build on PYTHONPATH or
# in the checkout.
unset PYTHONPATH PYTHONHOME
"$venv/bin/python" -I -c '
import os, sys, _kelvarin, kelvarin, kelvarin._core
prefix = os.path.realpath(sys.prefix) + os.sep
for m in (_kelvarin, kelvarin, kelvarin._core):
    assert os.path.realpath(m.__file__).startswith(prefix), m.__file__
'
export OMP_NUM_THREADS=${OMP_NUM_THREADS:-2}
# pytest's entry script, not `python -m`: the checkout's root stays off sys.path
exec "$venv/bin/pytest" -p no:cacheprovider "$@"
