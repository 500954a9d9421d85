"""What a user is told when an argument is wrong, and what is not said when
it is right: the argument named with what it must be, both shapes of a
mismatch, no NumPy warning from inside the package, and an import of the
package that brings no SciPy module it does not need yet."""

import re
import subprocess
import sys
import textwrap
import warnings

import numpy as np
import pytest
import scipy.sparse as sp
from scipy.sparse.linalg import aslinearoperator

import kelvarin
from kelvarin import preconditioners as pc

N = 16
A = sp.diags([-1.0, 2.5, -1.0], [-1, 0, 1], shape=(N, N), format="csr")
PATTERN = kelvarin.stencil_sparsity((4, 4))

# every public function that takes comm=, called with everything else valid
WITH_COMM = {
    "solve": lambda comm: kelvarin.solve(A, np.ones(N), comm=comm),
    "gmres": lambda comm: kelvarin.gmres(A, np.ones(N), comm=comm),
    "lgmres": lambda comm: kelvarin.lgmres(A, np.ones(N), comm=comm),
    "newton_krylov": lambda comm: kelvarin.newton_krylov(lambda x: A @ x - 1.0, np.zeros(N), comm=comm),
    "root_krylov": lambda comm: kelvarin.root_krylov(lambda x: A @ x - 1.0, np.zeros(N), comm=comm,
                                                     jac_sparsity=PATTERN),
    "ilu": lambda comm: pc.ilu(A, comm=comm),
    "block_jacobi": lambda comm: pc.block_jacobi(A, 4, comm=comm),
    "amg": lambda comm: pc.amg(A, comm=comm),
    "aslinearoperator": lambda comm: kelvarin.aslinearoperator(A, comm=comm),
    "SparseJacobian": lambda comm: kelvarin.SparseJacobian(PATTERN, comm=comm),
    "color_columns": lambda comm: kelvarin.color_columns(PATTERN, comm=comm),
}


@pytest.mark.parametrize("comm, type_name", [("world", "str"), (True, "bool"), (0, "int")])
@pytest.mark.parametrize("function", sorted(WITH_COMM))
def test_comm_of_the_wrong_type_is_named(function, comm, type_name):
    with pytest.raises(TypeError) as raised:
        WITH_COMM[function](comm)
    assert str(raised.value) == ("comm must be an mpi4py communicator (mpi4py.MPI.Comm) or None, "
                                 f"not {type_name}")


@pytest.mark.parametrize("call", [lambda c: kelvarin.DistributedOperator(A, c), kelvarin.collectives])
def test_a_communicator_that_must_be_given(call):
    for comm in (None, "world"):
        with pytest.raises(TypeError, match=r"^comm must be an mpi4py communicator \(mpi4py.MPI.Comm\), not "):
            call(comm)


@pytest.mark.parametrize("build", [pc.ilu, pc.ilut, pc.jacobi, pc.sor, pc.amg,
                                   lambda A: pc.block_jacobi(A, 4)])
@pytest.mark.parametrize("operator, said", [(aslinearoperator(A), "a LinearOperator"),
                                            (lambda v: A @ v, "a callable (function)")])
def test_an_operator_where_a_matrix_is_needed(build, operator, said):
    with pytest.raises(TypeError, match=rf"needs the matrix itself .*, not {re.escape(said)}: it is "
                                        r"built from the matrix's elements"):
        build(operator)


@pytest.mark.parametrize("call, shown", [
    (lambda: kelvarin.solve(A, np.ones(N), M=np.eye(5)), "A (16, 16), M (5, 5)"),
    (lambda: kelvarin.gmres(A, np.ones(N), M=pc.jacobi(sp.identity(4))), "A (16, 16), M (4, 4)"),
    (lambda: kelvarin.lgmres(A, np.ones(N), M=np.eye(17)), "A (16, 16), M (17, 17)"),
    (lambda: kelvarin.solve(lambda v: 2.0 * v, np.ones(N), M=np.eye(5)), "A (16, 16), M (5, 5)"),
    (lambda: kelvarin.newton_krylov(lambda x: A @ x - 1.0, np.zeros(N), inner_M=np.eye(4)),
     "A (16, 16), M (4, 4)"),
    (lambda: kelvarin.solve(A, np.ones(N), x0=np.zeros(5)), "A (16, 16) and x0 (5,)"),
])
def test_a_shape_mismatch_gives_both_shapes(call, shown):
    with pytest.raises(ValueError) as raised:
        call()
    assert shown in str(raised.value)


@pytest.mark.parametrize("scale", [1e200, 1e300, -1e250j])
@pytest.mark.parametrize("method", ["gmres", "lgmres", "fgmres"])
def test_no_numpy_warning_for_a_valid_b_near_the_top_of_the_range(method, scale):
    b = np.linspace(1.0, 2.0, N) * scale
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        r = kelvarin.solve(A, b, method=method, rtol=1e-10)
        x, info = (kelvarin.gmres if method == "gmres" else kelvarin.lgmres)(A, b, rtol=1e-10)
    # recomputed with scaled vectors: the plain sums of squares overflow here
    for x_ in (r.x, x):
        residual = (b - A @ x_) / abs(scale)
        assert np.linalg.norm(residual) <= 1e-9 * np.linalg.norm(b / abs(scale))
    assert r.converged and info == 0


def test_import_brings_no_scipy_module_it_does_not_need():
    code = textwrap.dedent("""
        import sys
        import kelvarin
        loaded = sorted(m for m in sys.modules if m == "scipy" or m.startswith("scipy."))
        assert not loaded, loaded[:10]
        # what needs it imports it when used, and NoConvergence is SciPy's subclass
        import scipy.optimize
        assert issubclass(kelvarin.NoConvergence, scipy.optimize.NoConvergence)
        import numpy as np
        try:
            kelvarin.newton_krylov(lambda x: x**2 + 1.0, np.ones(2), maxiter=30)
        except scipy.optimize.NoConvergence as e:
            assert type(e) is kelvarin.NoConvergence and e.result.reason == "maxiter"
        print("ok")
        """)
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0 and done.stdout.strip() == "ok", done.stderr
