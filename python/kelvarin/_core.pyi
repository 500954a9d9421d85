# The native side of the kelvarin package; see kelvarin._linear for how it is called.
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

def apply(operator: tuple[Any, ...], v: NDArray[Any], threads: int = 0) -> NDArray[Any]: ...
def solve(
    method: str,
    A: tuple[Any, ...],
    M: tuple[Any, ...],
    b: NDArray[Any],
    x0: NDArray[Any],
    *,
    side: str = "left",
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
    orthogonalization: str = "mgs",
    reproducible: bool = False,
    verify: bool = True,
    distribution: Distribution | None = None,
) -> dict[str, Any]: ...
