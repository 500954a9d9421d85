#!/usr/bin/env bash
# Installs each repaired wheel from scripts/build-wheel.sh into a fresh venv
# of the Python it is for (no build tools, binary packages only) and, from
# outside the checkout, solves with it: `scripts/check-wheel.sh [WHEEL...]`
# (default: every manylinux wheel in dist/). Checks the true residuals of
# _kelvarin and kelvarin solves, that threadpoolctl finds and limits the
# bundled libgomp, and that a child forked after a solve can still solve.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
. scripts/find-python.sh

if [ $# -eq 0 ]; then
    wheels=(dist/kelvarin-*-manylinux_*.whl)
    [ -f "${wheels[0]}" ] || { echo "check-wheel: no manylinux wheel in dist/ (run scripts/build-wheel.sh)" >&2; exit 1; }
    set -- "${wheels[@]}"
fi
if [ $# -gt 1 ]; then
    for w in "$@"; do bash "$0" "$w"; done
    exit 0
fi
wheel=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
[ -f "$wheel" ] || { echo "check-wheel: no wheel $wheel" >&2; exit 1; }
version=$(basename "$wheel" | cut -d- -f2)
python_tag=$(basename "$wheel" | cut -d- -f3)           # cp313
minor=${python_tag#cp3}
PY=$(find_python "3.$minor") || { echo "check-wheel: $(basename "$wheel") needs CPython 3.$minor" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/kelvarin-check.XXXXXX")
trap 'rm -rf "$work"' EXIT
"$PY" -m venv "$work/venv"
"$work/venv/bin/python" -m pip install -q --upgrade pip
# venv puts setuptools into the venvs of Python 3.11 and older: take it out,
# so that finding none below means the install brought no build tool
"$work/venv/bin/python" -m pip uninstall -q -y setuptools 2>/dev/null || true
# binary packages only: nothing may be compiled here, the wheel least of all
"$work/venv/bin/python" -m pip install -q --only-binary=:all: "$wheel[scipy]" "threadpoolctl>=3.1"
echo "check-wheel: installed $(basename "$wheel") into a fresh venv of $("$work/venv/bin/python" -V)"

mkdir "$work/run"
cat > "$work/run/check_wheel.py" <<'EOF'
import importlib.metadata
import importlib.util
import multiprocessing
import os
import sys
import warnings

checkout, version = sys.argv[1:3]
site = os.path.realpath(sys.prefix)
passed = failed = 0


def check(ok, what):
    global passed, failed
    if ok:
        passed += 1
        print(f"  ok    {what}")
    else:
        failed += 1
        print(f"  FAIL  {what}")


def tasks():
    return len(os.listdir("/proc/self/task"))


def relres(A, x, b):
    return float(np.linalg.norm(b - A @ x) / np.linalg.norm(b))


import numpy as np
import scipy.sparse as sp
import scipy.sparse.linalg as spla
from threadpoolctl import threadpool_info, threadpool_limits

import _kelvarin
import kelvarin
import kelvarin._core

print("check-wheel: the installed package")
files = {m.__name__: os.path.realpath(m.__file__) for m in (_kelvarin, kelvarin, kelvarin._core)}
for name, path in files.items():
    check(path.startswith(site + os.sep) and not path.startswith(os.path.realpath(checkout) + os.sep),
          f"{name} from the venv ({path})")
check(importlib.metadata.version("kelvarin") == version == kelvarin.__version__,
      f"version {importlib.metadata.version('kelvarin')}, kelvarin.__version__ {kelvarin.__version__}")
package = os.path.dirname(files["kelvarin"])
check(os.path.isfile(os.path.join(package, "py.typed")), "kelvarin/py.typed installed")
check(os.path.isfile(os.path.join(os.path.dirname(package), "_kelvarin-stubs", "__init__.pyi")), "_kelvarin-stubs installed")
for tool in ("pybind11", "scikit_build_core", "cmake", "setuptools"):
    check(importlib.util.find_spec(tool) is None, f"no {tool} in the venv")

libs = os.path.join(os.path.dirname(package), "kelvarin.libs")
bundled = sorted(os.path.join(libs, f) for f in os.listdir(libs) if f.startswith("libgomp")) if os.path.isdir(libs) else []
check(len(bundled) == 1, f"one bundled libgomp ({bundled})")

rng = np.random.default_rng(11)

# 1-D convection-diffusion with a shift, long enough that kelvarin.solve
# wants a team of several threads
n_long = 100_000
A_long = sp.diags([-1.3, 3.0, -0.7], [-1, 0, 1], shape=(n_long, n_long), format="csr")
b_long = rng.standard_normal(n_long)

print("check-wheel: threadpoolctl and the bundled libgomp")
openmp = [i for i in threadpool_info() if i["user_api"] == "openmp"]
check(len(openmp) >= 1 and all(os.path.realpath(i["filepath"]) in bundled for i in openmp),
      f"threadpool_info finds the bundled libgomp ({[i['filepath'] for i in openmp]})")
check(all(i["num_threads"] == 2 for i in openmp), f"num_threads 2 from OMP_NUM_THREADS ({[i['num_threads'] for i in openmp]})")

# No parallel region has run yet, so a region of more than one thread would
# start OS threads that stay: under the limit none may appear.
before = tasks()
with threadpool_limits(1, user_api="openmp"):
    limited = [i["num_threads"] for i in threadpool_info() if i["user_api"] == "openmp"]
    x, converged, iterations, residual = _kelvarin.gmres(A_long.dot, np.zeros(n_long), b_long, tol=1e-10)
    r1 = relres(A_long, x, b_long)
    res = kelvarin.solve(A_long, b_long, rtol=1e-10)
    r2 = relres(A_long, res.x, b_long)
    during = tasks()
check(limited == [1] * len(openmp), f"threadpool_limits(1) sets num_threads 1 ({limited})")
check(r1 < 1e-9 and r2 < 1e-9, f"solves under the limit: residuals {r1:.1e}, {r2:.1e}")
check(during == before, f"no OpenMP worker started under threadpool_limits(1) ({before} -> {during} threads)")
check(res.threads == 1, f"kelvarin.solve used one thread under the limit ({res.threads})")
x, converged, iterations, residual = _kelvarin.gmres(A_long.dot, np.zeros(n_long), b_long, tol=1e-10)
after = tasks()
check(after == before + 1, f"without the limit the team of 2 starts one worker ({before} -> {after} threads)")
check(relres(A_long, x, b_long) < 1e-9, f"solves with 2 threads: residual {relres(A_long, x, b_long):.1e}")

print("check-wheel: solves, residuals recomputed with NumPy/SciPy")
n = 300
A = 3.0 * np.eye(n) + rng.standard_normal((n, n)) / np.sqrt(n)   # nonsymmetric, well conditioned
b = rng.standard_normal(n)
x_ref = np.linalg.solve(A, b)

x, converged, iterations, residual = _kelvarin.gmres(lambda v: A @ v, np.zeros(n), b)
check(relres(A, x, b) < 1e-7 and np.linalg.norm(x - x_ref) < 1e-6 * np.linalg.norm(x_ref),
      f"_kelvarin.gmres(lambda v: A @ v, x0, b): residual {relres(A, x, b):.1e} in {iterations} steps")

x, converged, iterations, residual = _kelvarin.lgmres(A.dot, np.zeros(n), b, tol=1e-10)
check(relres(A, x, b) < 1e-9, f"_kelvarin.lgmres: residual {relres(A, x, b):.1e}")

Az = A + 0.5j * np.eye(n)
bz = b + 1j * rng.standard_normal(n)
z, converged, iterations, residual = _kelvarin.gmres_z(lambda v: Az @ v, np.zeros(n, complex), bz, tol=1e-10)
check(relres(Az, z, bz) < 1e-9, f"_kelvarin.gmres_z: residual {relres(Az, z, bz):.1e}")


def F(x):
    return A @ x + x**3 - b


x, converged, newton, inner, residual = _kelvarin.kelvarin(F, np.zeros(n))
check(float(np.linalg.norm(F(x))) < 1e-9, f"_kelvarin.kelvarin (Newton): |F(x)| {np.linalg.norm(F(x)):.1e} after {newton} steps")

x, info = kelvarin.gmres(A, b, rtol=1e-10)
check(info == 0 and relres(A, x, b) < 1e-9, f"kelvarin.gmres(A, b): info {info}, residual {relres(A, x, b):.1e}")
x, info = kelvarin.lgmres(A, b, rtol=1e-10)
check(info == 0 and relres(A, x, b) < 1e-9, f"kelvarin.lgmres(A, b): info {info}, residual {relres(A, x, b):.1e}")

N = 60   # 2-D convection-diffusion with a shift, 3600 unknowns
T = sp.diags([-1.4, 2.0, -0.6], [-1, 0, 1], shape=(N, N))
A_csr = (sp.kron(sp.identity(N), T) + sp.kron(T, sp.identity(N)) + 0.5 * sp.identity(N * N)).tocsr()
b_csr = rng.standard_normal(N * N)
x_ref = spla.spsolve(A_csr.tocsc(), b_csr)
for method in ("gmres", "lgmres", "fgmres"):
    res = kelvarin.solve(A_csr, b_csr, method=method, rtol=1e-10)
    r = relres(A_csr, res.x, b_csr)
    check(res.converged and r < 1e-9 and np.linalg.norm(res.x - x_ref) < 1e-7 * np.linalg.norm(x_ref),
          f"kelvarin.solve(A_csr, b, method={method!r}): {res.reason}, residual {r:.1e}")
ilu = spla.spilu(A_csr.tocsc())
M = spla.LinearOperator(A_csr.shape, matvec=ilu.solve, dtype=float)
res = kelvarin.solve(A_csr, b_csr, M=M, side="right", rtol=1e-10)
r = relres(A_csr, res.x, b_csr)
check(res.converged and r < 1e-9, f"kelvarin.solve(A_csr, b, M=ILU, side='right'): residual {r:.1e} in {res.iterations} steps")
Az_csr = (A_csr + 0.3j * sp.identity(N * N)).tocsr()
bz_csr = b_csr + 1j * rng.standard_normal(N * N)
res = kelvarin.solve(Az_csr, bz_csr, rtol=1e-10)
r = relres(Az_csr, res.x, bz_csr)
check(res.converged and res.x.dtype == np.complex128 and r < 1e-9, f"kelvarin.solve complex CSR: residual {r:.1e}")

print("check-wheel: show_config tells what the processor runs from what the wheel carries")
import io
import re
out = io.StringIO()
kelvarin.show_config(out)
text = out.getvalue()
with open("/proc/cpuinfo") as cpuinfo:
    flags = set(re.search(r"^flags\s*:(.*)$", cpuinfo.read(), re.M).group(1).split())
runs = "avx512" if "avx512f" in flags else "avx2" if "avx2" in flags else "baseline"
check(f"processor  runs {runs}\n" in text, f"processor runs {runs} (from /proc/cpuinfo)")
check("build      carries baseline (a portable build: the baseline only)" in text,
      "the wheel carries the baseline kernels only")

print("check-wheel: no other OpenMP runtime in the process")
with open("/proc/self/maps") as maps:
    mapped = sorted({line.split()[-1] for line in maps if os.path.basename(line.split()[-1]).startswith(("libgomp", "libiomp", "libomp"))})
check([os.path.realpath(p) for p in mapped] == bundled, f"mapped OpenMP runtimes: {mapped}")


def child_solves(connection):
    try:
        out = []
        x, *_ = _kelvarin.gmres(lambda v: A @ v, np.zeros(n), b, tol=1e-10)
        out.append(("_kelvarin.gmres", relres(A, x, b)))
        x, *_ = _kelvarin.gmres(A_long.dot, np.zeros(n_long), b_long, tol=1e-10)
        out.append(("_kelvarin.gmres, long", relres(A_long, x, b_long)))
        x, info = kelvarin.gmres(A, b, rtol=1e-10)
        out.append(("kelvarin.gmres", relres(A, x, b)))
        res = kelvarin.solve(A_long, b_long, rtol=1e-10, threads=2)
        out.append(("kelvarin.solve(threads=2), long", relres(A_long, res.x, b_long)))
        res = kelvarin.solve(A_csr, b_csr, method="lgmres", rtol=1e-10)
        out.append(("kelvarin.solve lgmres", relres(A_csr, res.x, b_csr)))
        connection.send(out)
    except BaseException as e:
        connection.send(repr(e))
    finally:
        connection.close()


print("check-wheel: a child forked after the parent's solves")
# the parent has run regions on a team of 2 (checked above): libgomp itself
# is unusable in the child
warnings.filterwarnings("ignore", message=".*fork.*", category=DeprecationWarning)
context = multiprocessing.get_context("fork")
receiver, sender = context.Pipe(duplex=False)
child = context.Process(target=child_solves, args=(sender,))
child.start()
sender.close()
try:
    finished = receiver.poll(120)
    result = receiver.recv() if finished else "timed out after 120 s (hung)"
except EOFError:
    result = "died without an answer"
finally:
    child.join(10)
    if child.is_alive():
        child.kill()
        child.join()
if isinstance(result, list):
    # residuals are recomputed by the child from the x it got, with NumPy/SciPy
    for what, r in result:
        check(r < 1e-9, f"forked child, {what}: residual {r:.1e}")
else:
    check(False, f"forked child: {result}")
check(child.exitcode == 0, f"forked child exit code {child.exitcode}")

print(f"check-wheel: {passed} passed, {failed} failed")
sys.exit(1 if failed else 0)
EOF

# -I: neither the current directory nor PYTHONPATH reaches sys.path, so only
# the installed package can be imported
cd "$work/run"
OMP_NUM_THREADS=2 OPENBLAS_NUM_THREADS=1 timeout 900 "$work/venv/bin/python" -I check_wheel.py "$root" "$version"
