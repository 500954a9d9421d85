#!/usr/bin/env bash
# Incremental developer build of _kelvarin and kelvarin into a build directory,
# for use with PYTHONPATH=<dir>: `scripts/dev-build.sh build/dev [cmake args]`.
# Uses the Python of the active environment (or $PYTHON).
set -euo pipefail
src="$(cd "$(dirname "$0")/.." && pwd)"
dir="${1:?usage: dev-build.sh BUILD_DIR [cmake args...]}"
shift
py="${PYTHON:-python}"
"$py" -c "import pybind11" || { echo "dev-build: $py has no pybind11 (activate the dev environment or set PYTHON)" >&2; exit 1; }
if [ ! -f "$dir/CMakeCache.txt" ]; then
    cmake -S "$src" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release \
        -DPython_EXECUTABLE="$(command -v "$py")" \
        -Dpybind11_DIR="$("$py" -m pybind11 --cmakedir)" "$@" >/dev/null || { rm -f "$dir/CMakeCache.txt"; exit 1; }
fi
cmake --build "$dir"
