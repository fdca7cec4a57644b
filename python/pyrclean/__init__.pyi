from typing import Literal, Optional, Tuple, TypedDict, Union

import numpy as np
import numpy.typing as npt

_Image = npt.NDArray[np.uint8] | npt.NDArray[np.uint16] | npt.NDArray[np.float32] | npt.NDArray[np.float64]
_Noise = Literal["gaussian", "poisson-gaussian", "auto"]

class GaussianEstimate(TypedDict):
    model: Literal["gaussian"]
    sigma: float

class PoissonGaussianEstimate(TypedDict):
    model: Literal["poisson-gaussian"]
    a: float
    b: float

NoiseEstimate = Union[GaussianEstimate, PoissonGaussianEstimate]

class NoiseWarning(RuntimeWarning): ...

__version__: str
methods: Tuple[str, ...]
tiled_methods: Tuple[str, ...]
tile_core: int
tile_margin: int

def denoise(
    image: _Image,
    sigma: Optional[float] = ...,
    method: Literal["best", "posterior", "map"] = ...,
    noise: _Noise = ...,
    strength: float = ...,
    threads: int = ...,
    data_range: Optional[float] = ...,
    *,
    a: Optional[float] = ...,
    b: Optional[float] = ...,
    clip_correction: bool = ...,
) -> _Image: ...
def estimate_noise(image: _Image, data_range: Optional[float] = ..., noise: _Noise = ...) -> NoiseEstimate: ...
