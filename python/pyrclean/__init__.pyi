from typing import Any, Dict, Literal, Optional, Tuple, TypedDict, Union

import numpy as np
import numpy.typing as npt

_Image = npt.NDArray[np.uint8] | npt.NDArray[np.uint16] | npt.NDArray[np.float32] | npt.NDArray[np.float64]
_Noise = Literal["auto", "gaussian", "poisson-gaussian"]

class GaussianEstimate(TypedDict):
    model: Literal["gaussian"]
    sigma: float

class PoissonGaussianEstimate(TypedDict):
    model: Literal["poisson-gaussian"]
    a: float
    b: float

class CameraEstimate(TypedDict):
    model: Literal["camera"]
    sigma: float
    stabilised: bool
    sigmas: list[float]
    scales: list[list[float]]
    curve: list[Tuple[float, float]]
    chroma_subsampled: bool

NoiseEstimate = Union[GaussianEstimate, PoissonGaussianEstimate, CameraEstimate]

class NoiseWarning(RuntimeWarning): ...

__version__: str
methods: Tuple[str, ...]
tiled_methods: Tuple[str, ...]
tile_core: int
tile_margin: int
parameters: Dict[str, Dict[str, Any]]

def denoise(
    image: _Image,
    *,
    sigma: Optional[float] = ...,
    method: Literal["best", "fast", "posterior", "map"] = ...,
    noise: Union[_Noise, NoiseEstimate] = ...,
    strength: float = ...,
    chroma: float = ...,
    threads: int = ...,
    data_range: Optional[float] = ...,
    a: Optional[float] = ...,
    b: Optional[float] = ...,
    clip_correction: bool = ...,
    channel_axis: Optional[int] = ...,
) -> _Image: ...
def estimate_noise(
    image: _Image,
    *,
    data_range: Optional[float] = ...,
    noise: _Noise = ...,
    channel_axis: Optional[int] = ...,
) -> NoiseEstimate: ...
