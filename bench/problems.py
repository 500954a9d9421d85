"""Test problems of the benchmark: linear operators as plain Python callables
(the same object is handed to _kelvarin and, wrapped in a LinearOperator, to
SciPy) and residual functions F for the Newton solvers, written in NumPy so
that they accept float64 and complex128 arguments alike."""

import math

import numpy as np
import scipy.sparse as sp


def counted(fn):
    """fn wrapped so that wrapper.calls[0] counts its calls."""
    calls = [0]

    def wrapper(v):
        calls[0] += 1
        return fn(v)

    wrapper.calls = calls
    return wrapper


def rhs(n, dtype=np.float64):
    """A fixed right-hand side with entries of both signs, so that every
    eigenvector is excited and small Krylov spaces are not exhausted early."""
    rng = np.random.default_rng(12345)
    b = 1.0 + 0.5 * rng.standard_normal(n)
    if np.dtype(dtype).kind == "c":
        b = b + 0.5j * rng.standard_normal(n)
    return b.astype(dtype)


def grid_side(n):
    """Interior points per side of a square grid with about n unknowns."""
    return max(2, int(round(math.sqrt(n))))


def laplacian_2d(N, scaled=True):
    """The 5-point -Laplace on an N x N interior grid of the unit square, CSR."""
    h = 1.0 / (N + 1)
    T = sp.diags([-1.0, 2.0, -1.0], [-1, 0, 1], shape=(N, N), format="csr")
    I = sp.identity(N, format="csr")
    L = sp.kron(I, T) + sp.kron(T, I)
    if scaled:
        L = L / h**2
    return sp.csr_array(L)


def convection_diffusion_2d(N, eps, wind=(1.0, 0.5)):
    """Upwind differences of -eps*Laplace(u) + wind.grad(u), CSR (non-symmetric)."""
    h = 1.0 / (N + 1)
    wx, wy = wind
    main = 4 * eps / h**2 + (wx + wy) / h
    I = sp.identity(N, format="csr")
    Tx = sp.diags([-eps / h**2 - wx / h, 0.0, -eps / h**2], [-1, 0, 1], shape=(N, N))
    Ty = sp.diags([-eps / h**2 - wy / h, 0.0, -eps / h**2], [-1, 0, 1], shape=(N, N))
    A = sp.kron(I, Tx) + sp.kron(Ty, I) + main * sp.identity(N * N)
    return sp.csr_array(A)


class Linear:
    """One linear system: matvec (and precon) are plain callables of one array."""

    def __init__(self, name, n, dtype, matvec, b, precon=None, matrix=None, note=""):
        self.name = name
        self.n = n
        self.dtype = np.dtype(dtype)
        self.matvec = matvec
        self.precon = precon
        self.b = b
        self.matrix = matrix
        self.note = note

    def residual(self, x):
        """‖b − A·x‖ / ‖b‖, recomputed."""
        return float(np.linalg.norm(self.b - self.matvec(x)) / np.linalg.norm(self.b))


def diagonal(n, top=1e4):
    """d*v with d = linspace(1, top): with top = 1e4 restarted GMRES is far
    from converged after 200 steps even for n = 10 (fixed work); the
    converge-to-tolerance runs use top = 100."""
    d = np.linspace(1.0, top, n)
    b = rhs(n)
    return Linear("diagonal", n, np.float64, lambda v: d * v, b,
                  note=f"d*v, d = linspace(1, {top:g})")


def poisson(n):
    N = grid_side(n)
    A = laplacian_2d(N)
    b = rhs(N * N)
    return Linear("poisson2d", N * N, np.float64, lambda v: A @ v, b, matrix=A,
                  note=f"5-point Laplacian, {N}x{N} grid, CSR")


def convdiff(n, eps=0.01):
    N = grid_side(n)
    A = convection_diffusion_2d(N, eps)
    b = rhs(N * N)
    return Linear("convdiff", N * N, np.float64, lambda v: A @ v, b, matrix=A,
                  note=f"upwind, eps={eps}, wind (1, 0.5), {N}x{N}, CSR")


def shifted_laplacian(n):
    N = grid_side(n)
    L = laplacian_2d(N)
    shift = 10.0 * (-1.0 + 1.0j)
    A = sp.csr_array(L.astype(np.complex128) + shift * sp.identity(N * N, format="csr"))
    b = rhs(N * N, np.complex128)
    return Linear("shifted_laplacian_z", N * N, np.complex128, lambda v: A @ v, b, matrix=A,
                  note=f"-Laplace + 10(-1+i), {N}x{N}, complex128")


def jacobi(n):
    """A reaction-diffusion operator whose diagonal varies over four decades,
    with the Jacobi preconditioner M^-1 v = v / diag(A)."""
    N = grid_side(n)
    L = laplacian_2d(N)
    c = np.logspace(0, 4, N * N) / (1.0 / (N + 1)) ** 2
    A = sp.csr_array(L + sp.diags(c))
    dinv = 1.0 / A.diagonal()
    b = rhs(N * N)
    return Linear("jacobi_precon", N * N, np.float64, lambda v: A @ v, b,
                  precon=lambda v: dinv * v, matrix=A,
                  note=f"-Laplace + diag(logspace(0,4)/h^2), {N}x{N}, Jacobi precon")


LINEAR = {
    "diagonal": diagonal,
    "poisson2d": poisson,
    "convdiff": convdiff,
    "shifted_laplacian_z": shifted_laplacian,
    "jacobi_precon": jacobi,
}


class Nonlinear:
    def __init__(self, name, n, F, x0, note=""):
        self.name = name
        self.n = n
        self.F = F
        self.x0 = x0
        self.note = note


def bratu(n, lam=6.0):
    """-Laplace(u) - lam*exp(u) = 0, u = 0 on the boundary of the unit square."""
    N = grid_side(n)
    L = laplacian_2d(N)

    def F(u):
        return L @ u - lam * np.exp(u)

    return Nonlinear("bratu2d", N * N, F, np.zeros(N * N), note=f"lambda={lam}, {N}x{N} grid")


def chandrasekhar(n, c=0.9):
    """The Chandrasekhar H-equation, midpoint rule on n nodes:
    F(H)_i = H_i - 1 / (1 - c/(2n) * sum_j mu_i H_j / (mu_i + mu_j))."""
    mu = (np.arange(1, n + 1) - 0.5) / n
    K = (c / (2.0 * n)) * mu[:, None] / (mu[:, None] + mu[None, :])

    def F(H):
        return H - 1.0 / (1.0 - K @ H)

    return Nonlinear("chandrasekhar_h", n, F, np.ones(n), note=f"c={c}, dense {n}x{n} kernel")


NONLINEAR = {"bratu2d": bratu, "chandrasekhar_h": chandrasekhar}


def recirculating_2d(N, eps):
    """Upwind differences of -eps*Laplace(u) + w.grad(u) on (-1, 1)^2 with the
    recirculating wind w = (2y(1 - x^2), -2x(1 - y^2)), CSR (strongly
    non-normal for small eps)."""
    h = 2.0 / (N + 1)
    s = -1.0 + h * np.arange(1, N + 1)
    X, Y = np.meshgrid(s, s, indexing="xy")  # row index j (y), column index i (x)
    wx = (2.0 * Y * (1.0 - X**2)).ravel()
    wy = (-2.0 * X * (1.0 - Y**2)).ravel()
    idx = np.arange(N * N).reshape(N, N)
    rows, cols, vals = [], [], []

    def add(r, c, v):
        rows.append(r)
        cols.append(c)
        vals.append(v)

    diag = 4.0 * eps / h**2 + (np.abs(wx) + np.abs(wy)) / h
    add(idx.ravel(), idx.ravel(), diag)
    for (di, dj, w) in ((-1, 0, wx), (1, 0, wx), (0, -1, wy), (0, 1, wy)):
        jj, ii = np.meshgrid(np.arange(N), np.arange(N), indexing="ij")
        ti, tj = ii + di, jj + dj
        ok = (ti >= 0) & (ti < N) & (tj >= 0) & (tj < N)
        r = idx[jj[ok], ii[ok]]
        c = idx[tj[ok], ti[ok]]
        wk = w[r]
        # diffusion, plus the upwind neighbour: backward for positive wind
        upwind = np.where((di + dj) < 0, np.maximum(wk, 0.0), np.minimum(wk, 0.0))
        add(r, c, -eps / h**2 - np.abs(upwind) / h)
    A = sp.coo_array((np.concatenate(vals), (np.concatenate(rows), np.concatenate(cols))),
                     shape=(N * N, N * N))
    return sp.csr_array(A)
