"""Malformed sparse matrices against every function that takes a matrix or a
pattern, each case in a child process so that a crash is counted, not fatal.
Used by attack_linear.py; runs alone too:

    PYTHONPATH=build/dev python bench/attack_inputs.py
"""

import collections
import json
import subprocess
import sys
import textwrap

# a 3 x 3 CSR matrix of 5 entries (indptr [0, 2, 4, 5]), then broken; SciPy's
# constructors check sizes only, so each is a matrix a caller can hold
CASES = {
    "row pointers past nnz": "A.indptr[1:] = [2, 6, 5]",
    "decreasing row pointers": "A.indptr[1:] = [3, 2, 5]",
    "last row pointer past nnz": "A.indptr[-1] = 7",
    "first row pointer not 0": "A.indptr[0] = 1",
    "short row pointers": "A.indptr = A.indptr[:-1]",
    "column past the columns": "A.indices[2] = 9",
    "negative column": "A.indices[0] = -1",
    "float row pointers": "A.indptr = A.indptr.astype(float)",
    "CSC decreasing pointers": "A = A.tocsc(); A.indptr[1:] = [3, 2, 5]",
    "CSC row past the rows": "A = A.tocsc(); A.indices[1] = 8",
    "COO column out of range": "A = A.tocoo(); A.coords[1][0] = 5",
    "COO negative row": "A = A.tocoo(); A.coords[0][1] = -2",
    "BSR decreasing pointers": "A = sp.bsr_matrix(np.eye(4), blocksize=(2, 2)); A.indptr[1] = 3",
    "BSR block column out of range": "A = sp.bsr_matrix(np.eye(4), blocksize=(2, 2)); A.indices[0] = 4",
    "LIL column out of range": "A = A.tolil(); A.rows[0] = [0, 7]; A.data[0] = [1.0, 1.0]",
    "DIA data of the wrong shape": "A = A.todia(); A.data = A.data[:1]",
}

FUNCTIONS = [
    "solve", "gmres", "lgmres", "solve M", "NativeOperator", "aslinearoperator", "jacobi", "block_jacobi",
    "sor", "ilu", "ilut", "chebyshev", "gmres_polynomial", "amg", "color_columns", "sparse_jacobian",
    "SparseJacobian", "root_krylov jac_sparsity", "newton_krylov inner_M",
    "DistributedOperator", "block_jacobi comm", "color_columns comm",
]

CHILD = textwrap.dedent("""
    import json, sys, warnings
    import numpy as np, scipy.sparse as sp, kelvarin
    from kelvarin import preconditioners as P
    warnings.simplefilter("ignore")
    A = sp.csr_matrix(np.eye(3) + np.eye(3, k=1))
    exec(sys.argv[1])
    n = A.shape[0]
    ones, F = np.ones(n), lambda x: x - 1
    calls = {
        "solve": lambda: kelvarin.solve(A, ones), "gmres": lambda: kelvarin.gmres(A, ones),
        "lgmres": lambda: kelvarin.lgmres(A, ones), "solve M": lambda: kelvarin.solve(np.eye(n), ones, M=A),
        "NativeOperator": lambda: kelvarin.NativeOperator(A), "aslinearoperator": lambda: kelvarin.aslinearoperator(A),
        "jacobi": lambda: P.jacobi(A), "block_jacobi": lambda: P.block_jacobi(A, 2), "sor": lambda: P.sor(A),
        "ilu": lambda: P.ilu(A), "ilut": lambda: P.ilut(A), "chebyshev": lambda: P.chebyshev(A, bounds=(1, 2)),
        "gmres_polynomial": lambda: P.gmres_polynomial(A), "amg": lambda: P.amg(A),
        "color_columns": lambda: kelvarin.color_columns(A),
        "sparse_jacobian": lambda: kelvarin.sparse_jacobian(F, ones, A),
        "SparseJacobian": lambda: kelvarin.SparseJacobian(A),
        "root_krylov jac_sparsity": lambda: kelvarin.root_krylov(F, 0 * ones, jac_sparsity=A),
        "newton_krylov inner_M": lambda: kelvarin.newton_krylov(F, 0 * ones, inner_M=A),
    }
    try:  # the distributed set-ups, on one rank
        from mpi4py import MPI
        calls.update({"DistributedOperator": lambda: kelvarin.DistributedOperator(A, MPI.COMM_SELF),
                      "block_jacobi comm": lambda: P.block_jacobi(A, 2, comm=MPI.COMM_SELF),
                      "color_columns comm": lambda: kelvarin.color_columns(A, comm=MPI.COMM_SELF)})
    except ImportError:
        pass
    for name in sys.argv[2:]:
        if name not in calls:
            print(json.dumps([name, "skipped"]), flush=True)
            continue
        try:
            calls[name]()
            outcome = "accepted"
        except ValueError:
            outcome = "ValueError"
        except ImportError:
            outcome = "skipped"
        except Exception as e:
            outcome = type(e).__name__
        print(json.dumps([name, outcome]), flush=True)
""")


def run(cases=CASES, functions=FUNCTIONS):
    """{function: Counter of outcomes}; a crash ends the child, and the
    functions after the crashing one run again in a fresh child."""
    outcomes = collections.defaultdict(collections.Counter)
    for breakage in cases.values():
        left = list(functions)
        while left:
            done = subprocess.run([sys.executable, "-c", CHILD, breakage, *left], capture_output=True,
                                  text=True, timeout=300)
            seen = [json.loads(line) for line in done.stdout.splitlines() if line.startswith("[")]
            for name, outcome in seen:
                outcomes[name][outcome] += 1
            left = left[len(seen):]
            if left and done.returncode != 0:
                outcomes[left[0]][f"crash ({done.returncode})"] += 1
                left = left[1:]
            elif left:
                break
    return outcomes


def table(outcomes, cases):
    kinds = sorted({k for c in outcomes.values() for k in c}, key=lambda k: (k != "ValueError", k))
    print(f"\nmalformed sparse inputs: {len(cases)} cases per function, each in a child process")
    print(f"{'':>26} " + " ".join(f"{k:>14}" for k in kinds))
    for name in FUNCTIONS:
        if name in outcomes:
            print(f"{name:>26} " + " ".join(f"{outcomes[name][k]:>14}" for k in kinds))
    print(f"{'all':>26} " + " ".join(f"{sum(c[k] for c in outcomes.values()):>14}" for k in kinds))


if __name__ == "__main__":
    table(run(), CASES)
