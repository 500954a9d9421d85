# The native side of the kelvarin package; see kelvarin.linear._solve for how it is called.
from typing import Any, Callable

import numpy as np
from numpy.typing import NDArray

class Distribution:
    def __init__(
        self,
        offsets: list[int],
        rank: int,
        sum: Callable[[NDArray[np.float64]], object],
        max: Callable[[NDArray[np.float64]], object],
        gather: Callable[[NDArray[np.float64], NDArray[np.float64], list[int]], object],
    ) -> None: ...
    @staticmethod
    def over_mpi(offsets: list[int], rank: int, mpi: MpiComm) -> Distribution: ...

class MpiComm:
    def __init__(
        self,
        library: str,
        comm: int,
        double: int,
        sum: int,
        max: int,
        handle_size: int,
        state: object,
        failure: type[BaseException],
    ) -> None: ...
    @property
    def library_version(self) -> str: ...
    @property
    def calls(self) -> int: ...
    @property
    def seconds(self) -> float: ...
    def watch(self, operator: DistributedMatrix) -> None: ...

class DistributedMatrix:
    def __init__(
        self,
        rows: int,
        indptr: NDArray[np.int64],
        indices: NDArray[np.int64],
        data: NDArray[Any],
        send_ranks: NDArray[np.int64],
        send_offsets: NDArray[np.int64],
        send_indices: NDArray[np.int64],
        receive_ranks: NDArray[np.int64],
        receive_offsets: NDArray[np.int64],
        rank: int,
        ranks: int,
        mpi: tuple[str, int, int, int, int, int] | None,
    ) -> None: ...
    @property
    def rows(self) -> int: ...
    @property
    def ghosts(self) -> int: ...
    @property
    def halo_rows(self) -> int: ...
    @property
    def stored(self) -> int: ...
    @property
    def exchanges(self) -> bool: ...
    @property
    def failed(self) -> bool: ...
    def take_failure(self) -> str | None: ...
    def apply(self, u: NDArray[Any], out: NDArray[Any], threads: int = 0) -> None: ...
    def pack(self, u: NDArray[Any]) -> NDArray[Any]: ...
    def multiply(self, u: NDArray[Any], ghosts: NDArray[Any]) -> NDArray[Any]: ...
    def _fail_send_at(self, at: int) -> None: ...

# the names and defaults of solve: method -> its default side, the sides, the
# Gram–Schmidt variants, and the defaults of method, restart, inner_m, outer_k
# and orthogonalization
methods: dict[str, str]
sides: tuple[str, ...]
orthogonalizations: tuple[str, ...]
defaults: dict[str, Any]

def apply(operator: tuple[Any, ...], v: NDArray[Any], threads: int = 0) -> NDArray[Any]: ...
def solve(
    method: str,
    A: tuple[Any, ...],
    M: tuple[Any, ...],
    b: NDArray[Any],
    x0: NDArray[Any],
    *,
    side: str | None = None,
    restart: int = 20,
    inner_m: int = 30,
    outer_k: int = 3,
    store_outer_Av: bool = True,
    prepend_outer_v: bool = False,
    skip_zero_guess: bool = False,
    outer_v: object = None,
    atol: float,
    max_steps: int,
    max_cycles: int,
    threads: int = 0,
    record_history: bool = True,
    value_callback: Callable[[float], object] | None = None,
    x_callback: Callable[[NDArray[Any]], object] | None = None,
    progress_callback: Callable[[int, float, bool, NDArray[Any] | None], object] | None = None,
    cycle_callback: Callable[[int, float, float], object] | None = None,
    orthogonalization: str = "mgs",
    reproducible: bool = False,
    verify: bool = True,
    distribution: Distribution | None = None,
    shift: float = 0.0,
    A_adjoint: tuple[Any, ...] | None = None,
    M_adjoint: tuple[Any, ...] | None = None,
    M2: tuple[Any, ...] | None = None,
    M2_adjoint: tuple[Any, ...] | None = None,
    recycle_k: int = 0,
    truncate: str = "oldest",
    discard_C: bool = False,
) -> dict[str, Any]: ...
class Settings:
    def __init__(
        self,
        method: str,
        *,
        side: str | None = None,
        restart: int = 20,
        inner_m: int = 30,
        outer_k: int = 3,
        store_outer_Av: bool = True,
        prepend_outer_v: bool = False,
        skip_zero_guess: bool = False,
        max_cycles: int,
        threads: int = 0,
        record_history: bool = True,
        orthogonalization: str = "mgs",
        reproducible: bool = False,
        verify: bool = True,
    ) -> None: ...

def solve_with(
    settings: Settings, A: tuple[Any, ...], M: tuple[Any, ...], b: NDArray[Any], x0: NDArray[Any],
    atol: float, max_steps: int, outer_v: list[Any] | None = None
) -> dict[str, Any]: ...
def solve_many(
    method: str,
    A: tuple[Any, ...],
    M: tuple[Any, ...],
    B: NDArray[Any],
    X0: NDArray[Any],
    atol: NDArray[np.float64],
    *,
    side: str | None = None,
    restart: int = 20,
    max_steps: int,
    max_cycles: int,
    threads: int = 0,
    orthogonalization: str = "mgs",
    verify: bool = True,
) -> dict[str, Any]: ...
def build_info() -> dict[str, Any]: ...
def team_for(n: int, complex: bool = False, threads: int = 0) -> int: ...
def color_columns(m: int, n: int, indptr: NDArray[np.int64], indices: NDArray[np.int64], order: str) -> dict[str, Any]: ...
def first_conflicting_row(
    m: int, n: int, indptr: NDArray[np.int64], indices: NDArray[np.int64], colors: NDArray[np.int64]
) -> int: ...

class PreparedCsr:
    def __init__(self, description: tuple[Any, ...], n: int) -> None: ...
    @property
    def wide(self) -> bool: ...

def _isa() -> str: ...
def _widest_isa() -> str: ...
def _select_isa(name: str) -> bool: ...

# the block kernels in use and the reproducible reductions, for the tests of
# their summation order
def _block_kernel(
    op: str, V: NDArray[Any], w: NDArray[Any], c: NDArray[Any], off: int, len: int
) -> tuple[Any, NDArray[Any]]: ...
def _reproducible_reduction(
    op: str, V: NDArray[Any], w: NDArray[Any], threads: int, gram_schmidt: str = "mgs"
) -> tuple[Any, int]: ...
def _collective_orthogonalise(
    V: NDArray[Any], w: NDArray[Any], threads: int, orthogonalization: str, reproducible: bool
) -> tuple[NDArray[Any], float, NDArray[Any]]: ...

# the preconditioners (kelvarin.preconditioners builds them); csr is
# (data, indices, indptr, rows, cols) with sorted, unique columns
class Preconditioner:
    @property
    def size(self) -> int: ...
    @property
    def complex_matrix(self) -> bool: ...
    def apply(self, v: NDArray[Any]) -> NDArray[Any]: ...

class Jacobi(Preconditioner):
    def __init__(self, csr: tuple[Any, ...], threads: int = 0) -> None: ...

class BlockJacobi(Preconditioner):
    def __init__(self, csr: tuple[Any, ...], block_size: int, threads: int = 0) -> None: ...

class Sor(Preconditioner):
    def __init__(self, csr: tuple[Any, ...], omega: float, symmetric: bool, threads: int = 0) -> None: ...
    @property
    def schedule_threads(self) -> int: ...

class Ilu(Preconditioner):
    def __init__(self, csr: tuple[Any, ...], fill: int, tiny: float, threads: int = 0,
                 like: Ilu | None = None) -> None: ...
    @staticmethod
    def threshold(csr: tuple[Any, ...], drop_tol: float, fill_factor: float, tiny: float,
                  threads: int = 0) -> Ilu: ...
    @property
    def replaced_pivots(self) -> int: ...
    @property
    def nnz(self) -> int: ...
    @property
    def schedule_threads(self) -> int: ...
    def factors(self) -> tuple[tuple[NDArray[Any], NDArray[Any], NDArray[Any]],
                               tuple[NDArray[Any], NDArray[Any], NDArray[Any]], NDArray[Any]]: ...

class Chebyshev(Preconditioner):
    def __init__(self, A: tuple[Any, ...], n: int, degree: int, lower: float, upper: float,
                 threads: int = 0) -> None: ...

class ResidualPolynomial(Preconditioner):
    def __init__(self, A: tuple[Any, ...], n: int, roots: list[tuple[complex, bool]], threads: int = 0) -> None: ...

class Multigrid(Preconditioner):
    def __init__(self, levels: list[tuple[Any, ...]], cycle: str, complex_values: bool, threads: int = 0) -> None: ...
    @property
    def levels(self) -> int: ...

class DistributedMultigrid(Preconditioner):
    def __init__(self, levels: list[tuple[Any, ...]], coarse: NDArray[np.float64], cycle: str, smoother: str,
                 degree: int, lower: float, upper: float, steps: int, sweeps: int, omega: float, rank: int,
                 ranks: int, comm: MpiComm, mpi: tuple[Any, ...], threads: int = 0) -> None: ...
    @property
    def levels(self) -> int: ...
    @property
    def bounds(self) -> list[float]: ...
    @property
    def failed(self) -> bool: ...
    def take_failure(self) -> str | None: ...
    def watched_by(self, comm: MpiComm) -> None: ...
    def _fail_send_at(self, at: int) -> None: ...
# the smoothed-aggregation set-up: per level a dict of "A", "P" (csr, P None
# on the coarsest), "offsets", "aggregates", "B", "block_size", "spectral_radius"
def smoothed_aggregation(
    csr: tuple[Any, ...], B: NDArray[Any], block_size: int, theta: float, omega: float, coarse_max: int,
    max_levels: int, aggregates: NDArray[Any] | None = None, threads: int = 0, distance: int = 2,
    coarse_distance: int = 1
) -> list[dict[str, Any]]: ...
