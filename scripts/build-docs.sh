#!/usr/bin/env bash
# Builds the documentation into docs/_build/html with Sphinx; every warning is
# an error. The Python is $PYTHON when set; else the active environment's
# (`python` on PATH: the one `pip install ".[docs]"` installed into) when it
# has the docs tools and kelvarin; else .venv/bin/python (made by
# `scripts/setup-venv.sh docs` or `dev`). Set PYTHONPATH to document a
# development build instead of the installed package.
set -euo pipefail
cd "$(dirname "$0")/.."
needs="import sphinx, numpydoc, myst_parser, furo, kelvarin"
if [ -n "${PYTHON:-}" ]; then
    candidates=("$PYTHON")
else
    candidates=()
    for name in python python3; do
        if command -v "$name" >/dev/null 2>&1; then candidates+=("$(command -v "$name")"); break; fi
    done
    if [ -x .venv/bin/python ]; then candidates+=(.venv/bin/python); fi
fi
py=
for candidate in "${candidates[@]}"; do
    if "$candidate" -c "$needs" 2>/dev/null; then py=$candidate; break; fi
done
if [ -z "$py" ]; then
    echo "build-docs: no Python here has Sphinx, numpydoc, myst-parser, furo and kelvarin" \
         "(tried: ${candidates[*]:-none}); install them into the active environment with:" >&2
    echo "    pip install \".[docs]\"" >&2
    exit 1
fi
rm -rf docs/generated
"$py" -m sphinx -W --keep-going -b html docs docs/_build/html "$@"
echo "build-docs: docs/_build/html/index.html (built with $py)"
