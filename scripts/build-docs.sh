#!/usr/bin/env bash
# Builds the documentation into docs/_build/html with Sphinx; every warning is
# an error. Uses .venv/bin/python (made by `scripts/setup-venv.sh dev` or
# `scripts/setup-venv.sh docs`) or $PYTHON; set PYTHONPATH to document a
# development build instead of the installed package.
set -euo pipefail
cd "$(dirname "$0")/.."
py="${PYTHON:-.venv/bin/python}"
"$py" -c "import sphinx, numpydoc, myst_parser, furo" 2>/dev/null || {
    echo "build-docs: $py lacks sphinx, numpydoc, myst-parser or furo (bash scripts/setup-venv.sh docs)" >&2
    exit 1
}
rm -rf docs/generated
"$py" -m sphinx -W --keep-going -b html docs docs/_build/html "$@"
echo "build-docs: docs/_build/html/index.html"
