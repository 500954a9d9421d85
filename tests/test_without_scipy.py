"""NumPy is the only runtime dependency: without SciPy the package imports,
solves with dense and callable operators, runs Newton–Krylov, and says what
needs SciPy when asked for it."""

import subprocess
import sys
import textwrap


def test_the_package_works_with_numpy_alone():
    code = textwrap.dedent("""
        import sys
        sys.modules["scipy"] = None  # any import of SciPy fails
        import numpy as np
        import kelvarin
        A = np.diag(np.arange(1.0, 21.0)) + 0.1
        b = np.ones(20)
        r = kelvarin.solve(A, b, rtol=1e-12)
        assert r.converged and np.linalg.norm(b - A @ r.x) <= 1e-12 * np.linalg.norm(b)
        x, info = kelvarin.gmres(lambda v: A @ v, b, rtol=1e-10)
        assert info == 0 and np.linalg.norm(b - A @ x) <= 1e-10 * np.linalg.norm(b)
        x = kelvarin.newton_krylov(lambda x: x**3 - 8.0, np.ones(5), f_tol=1e-12)
        assert np.abs(x**3 - 8.0).max() <= 1e-12
        try:
            kelvarin.newton_krylov(lambda x: x**2 + 1.0, np.ones(2), maxiter=30)
        except kelvarin.NoConvergence as e:
            assert e.result.reason == "maxiter"
        else:
            raise AssertionError("a solve without a root converged")
        # the preconditioners import; what needs SciPy says so when called,
        # with the command that installs it from an index and from a clone
        from kelvarin import preconditioners
        hints = ('pip install "kelvarin[scipy]"', 'pip install ".[scipy]"')
        calls = {name: (lambda f=getattr(preconditioners, name): f(A)) for name in preconditioners.__all__[1:]}
        calls["Preconditioner"] = lambda: preconditioners.Preconditioner
        calls["NativeOperator"] = lambda: kelvarin.NativeOperator
        calls["stencil_sparsity"] = lambda: kelvarin.stencil_sparsity((4, 4))
        for name, call in calls.items():
            try:
                call()
            except ImportError as e:
                assert "SciPy" in str(e) and all(h in str(e) for h in hints), (name, str(e))
            else:
                raise AssertionError(name + " worked without SciPy")
        print("ok")
        """)
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=300)
    assert done.returncode == 0 and done.stdout.strip() == "ok", done.stderr
