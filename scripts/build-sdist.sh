#!/usr/bin/env bash
# Builds the source distribution into dist/ (`python -m build --sdist`) and
# proves it complete: `scripts/build-sdist.sh [3.X]` (default 3.13) builds a
# wheel from the sdist alone in a fresh venv outside the checkout, checks that
# the wheel holds every file of the package and both compiled modules, then
# installs it and solves with it from outside the checkout.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
version=${1:-3.13}
. scripts/find-python.sh
PY=$(find_python "$version") || { echo "build-sdist: no CPython $version found (on PATH or in pyenv)" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/kelvarin-sdist.XXXXXX")
trap 'rm -rf "$work"' EXIT
"$PY" -m venv "$work/tools"
"$work/tools/bin/python" -m pip install -q --upgrade pip "build>=1.2"
mkdir -p dist
rm -f dist/kelvarin-*.tar.gz
"$work/tools/bin/python" -m build -q --sdist --outdir dist .
sdists=(dist/kelvarin-*.tar.gz)
[ ${#sdists[@]} -eq 1 ] && [ -f "${sdists[0]}" ] || { echo "build-sdist: expected one sdist in dist/" >&2; exit 1; }
sdist=$root/${sdists[0]}
echo "build-sdist: $(basename "$sdist"), $(tar -tzf "$sdist" | wc -l) files"

# the wheel from the sdist alone, built and installed away from the checkout
"$PY" -m venv "$work/venv"
"$work/venv/bin/python" -m pip install -q --upgrade pip
cd "$work"
"$work/venv/bin/python" -m pip wheel -q --no-deps -w "$work/wheel" "$sdist"
wheels=("$work"/wheel/kelvarin-*.whl)
[ ${#wheels[@]} -eq 1 ] && [ -f "${wheels[0]}" ] || { echo "build-sdist: no wheel built from the sdist" >&2; exit 1; }
"$work/venv/bin/python" -m pip install -q --only-binary=:all: "${wheels[0]}"

# every file of the package in the checkout is in the wheel
(cd "$root/python" && find kelvarin -type f \( -name '*.py' -o -name '*.pyi' -o -name py.typed \) -not -path '*/__pycache__/*'
 cd "$root/stubs" && find _kelvarin-stubs -type f -name '*.pyi') | sort > "$work/expected.txt"
"$work/venv/bin/python" - "${wheels[0]}" "$work/expected.txt" <<'EOF'
import sys, zipfile
names = set(zipfile.ZipFile(sys.argv[1]).namelist())
expected = open(sys.argv[2]).read().split()
missing = [n for n in expected if n not in names]
modules = [n for n in names if n.endswith(".so")]
if missing:
    sys.exit(f"build-sdist: the wheel from the sdist lacks {missing}")
if sorted(n.split(".")[0] for n in modules) != ["_kelvarin", "kelvarin/_core"]:
    sys.exit(f"build-sdist: the wheel from the sdist has the modules {sorted(modules)}")
print(f"build-sdist: the wheel from the sdist holds the {len(expected)} package files and {sorted(modules)}")
EOF

# -I: only the installed package can be imported
"$work/venv/bin/python" -I - "$root" <<'EOF'
import os, sys
import numpy as np
import _kelvarin, kelvarin
for m in (_kelvarin, kelvarin):
    assert not os.path.realpath(m.__file__).startswith(os.path.realpath(sys.argv[1]) + os.sep), m.__file__
n = 200
A = 4.0 * np.eye(n) + np.diag(np.full(n - 1, -1.0), 1) + np.diag(np.full(n - 1, -1.5), -1)
b = np.linspace(1.0, 2.0, n)
x, converged, _, _ = _kelvarin.gmres(lambda v: A @ v, np.zeros(n), b, tol=1e-10)
res = kelvarin.solve(A, b, rtol=1e-10)
for name, y in (("_kelvarin.gmres", x), ("kelvarin.solve", res.x)):
    r = np.linalg.norm(b - A @ y) / np.linalg.norm(b)
    assert r < 1e-9, (name, r)
    print(f"build-sdist: {name} from the sdist's wheel: residual {r:.1e}")
EOF
echo "build-sdist: $sdist"
