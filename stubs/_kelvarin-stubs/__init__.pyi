# Type stubs for the compiled module _kelvarin, shipped as the stub-only
# package `_kelvarin-stubs` next to it: a single-file extension module cannot
# carry py.typed itself.
#
# The annotations are the ones pybind11 generates for the registered
# functions (see each function's __doc__), with one deliberate difference in
# `kelvarin`. At run time the vector form is tried first, but in a first
# pass without conversion, so a Python float, int or bool x0 (NumPy float64
# included, being a float subclass) reaches the scalar form and everything
# else NumPy can convert reaches the vector form. A type checker takes the
# first overload that matches, and an ArrayLike x0 matches floats too; so here
# the scalar form comes first and its x0 is `float` (which also admits int,
# bool and numpy.float64), while an ndarray, a list, or any call naming
# precon, use_lgmres or lgmres_augment falls through to the vector form, as
# it does at run time.
import typing

import numpy
import numpy.typing

def gmres(
    matvec: object,
    x0: typing.Annotated[numpy.typing.ArrayLike, numpy.float64],
    b: typing.Annotated[numpy.typing.ArrayLike, numpy.float64],
    restart: typing.SupportsInt | typing.SupportsIndex = 20,
    max_iter: typing.SupportsInt | typing.SupportsIndex = 200,
    tol: typing.SupportsFloat | typing.SupportsIndex = 1e-08,
    precon: object = None,
) -> tuple[numpy.typing.NDArray[numpy.float64], bool, int, float]:
    """Solve A*x = b with restarted GMRES(m) in float64.

    Returns (x, converged, iterations, residual).
    """

def gmres_z(
    matvec: object,
    x0: typing.Annotated[numpy.typing.ArrayLike, numpy.complex128],
    b: typing.Annotated[numpy.typing.ArrayLike, numpy.complex128],
    restart: typing.SupportsInt | typing.SupportsIndex = 20,
    max_iter: typing.SupportsInt | typing.SupportsIndex = 200,
    tol: typing.SupportsFloat | typing.SupportsIndex = 1e-08,
    precon: object = None,
) -> tuple[numpy.typing.NDArray[numpy.complex128], bool, int, float]:
    """Solve A*x = b with restarted GMRES(m) in complex128.

    Returns (x, converged, iterations, residual).
    """

def lgmres(
    matvec: object,
    x0: typing.Annotated[numpy.typing.ArrayLike, numpy.float64],
    b: typing.Annotated[numpy.typing.ArrayLike, numpy.float64],
    inner: typing.SupportsInt | typing.SupportsIndex = 20,
    k_aug: typing.SupportsInt | typing.SupportsIndex = 2,
    max_iter: typing.SupportsInt | typing.SupportsIndex = 200,
    tol: typing.SupportsFloat | typing.SupportsIndex = 1e-08,
    precon: object = None,
) -> tuple[numpy.typing.NDArray[numpy.float64], bool, int, float]:
    """Solve A*x = b with LGMRES (GMRES augmented with k_aug earlier corrections) in float64.

    Returns (x, converged, iterations, residual).
    """

def lgmres_z(
    matvec: object,
    x0: typing.Annotated[numpy.typing.ArrayLike, numpy.complex128],
    b: typing.Annotated[numpy.typing.ArrayLike, numpy.complex128],
    inner: typing.SupportsInt | typing.SupportsIndex = 20,
    k_aug: typing.SupportsInt | typing.SupportsIndex = 2,
    max_iter: typing.SupportsInt | typing.SupportsIndex = 200,
    tol: typing.SupportsFloat | typing.SupportsIndex = 1e-08,
    precon: object = None,
) -> tuple[numpy.typing.NDArray[numpy.complex128], bool, int, float]:
    """Solve A*x = b with LGMRES in complex128.

    Returns (x, converged, iterations, residual).
    """

@typing.overload
def kelvarin(
    f: object,
    x0: float,
    max_newton: typing.SupportsInt | typing.SupportsIndex = 50,
    tol: typing.SupportsFloat | typing.SupportsIndex = 1e-10,
    h_cs: typing.SupportsFloat | typing.SupportsIndex = 1e-20,
    gmres_restart: typing.SupportsInt | typing.SupportsIndex = 20,
    gmres_max_iter: typing.SupportsInt | typing.SupportsIndex = 200,
    gmres_tol: typing.SupportsFloat | typing.SupportsIndex = 1e-06,
) -> tuple[float, bool, int, int, float]:
    """Solve f(x) = 0 for a scalar x with complex-step Newton.

    Returns (x, converged, newton_iters, gmres_iters, residual), x a float.
    """

@typing.overload
def kelvarin(
    F: object,
    x0: typing.Annotated[numpy.typing.ArrayLike, numpy.float64],
    max_newton: typing.SupportsInt | typing.SupportsIndex = 50,
    tol: typing.SupportsFloat | typing.SupportsIndex = 1e-10,
    h_cs: typing.SupportsFloat | typing.SupportsIndex = 1e-20,
    gmres_restart: typing.SupportsInt | typing.SupportsIndex = 20,
    gmres_max_iter: typing.SupportsInt | typing.SupportsIndex = 200,
    gmres_tol: typing.SupportsFloat | typing.SupportsIndex = 1e-06,
    precon: object = None,
    use_lgmres: bool = False,
    lgmres_augment: typing.SupportsInt | typing.SupportsIndex = 2,
) -> tuple[numpy.typing.NDArray[numpy.float64], bool, int, int, float]:
    """Solve F(x) = 0 with Newton-GMRES (or Newton-LGMRES) and complex-step Jacobian-vector products.

    Returns (x, converged, newton_iters, gmres_iters, residual), x a new 1-D float64 array.
    """
