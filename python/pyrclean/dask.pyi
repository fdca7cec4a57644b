from typing import Optional

import dask.array as da
import numpy.typing as npt

from . import NoiseEstimate

MARGIN: int

def grid_chunks(length: int, chunk: float) -> tuple[int, ...]: ...

def estimate_noise(
    array: da.Array | npt.ArrayLike,
    data_range: Optional[float] = ...,
    sample_chunks: Optional[int] = ...,
    *,
    noise: str = ...,
) -> NoiseEstimate: ...
def denoise(
    array: da.Array | npt.ArrayLike,
    sigma: Optional[float] = ...,
    method: str = ...,
    noise: str = ...,
    strength: float = ...,
    threads: int = ...,
    data_range: Optional[float] = ...,
    margin: int = ...,
    sample_chunks: Optional[int] = ...,
    *,
    a: Optional[float] = ...,
    b: Optional[float] = ...,
    chroma: float = ...,
    clip_correction: bool = ...,
) -> da.Array: ...
