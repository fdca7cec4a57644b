from typing import Literal, Optional, Tuple, TypedDict

import numpy as np
import numpy.typing as npt

_Image = npt.NDArray[np.uint8] | npt.NDArray[np.uint16] | npt.NDArray[np.float32] | npt.NDArray[np.float64]

class NoiseEstimate(TypedDict):
    model: Literal["gaussian"]
    sigma: float

__version__: str
methods: Tuple[str, ...]
tiled_methods: Tuple[str, ...]
tile_core: int
tile_margin: int

def denoise(
    image: _Image,
    sigma: Optional[float] = ...,
    method: Literal["best", "posterior", "map"] = ...,
    noise: Literal["gaussian"] = ...,
    strength: float = ...,
    threads: int = ...,
    data_range: Optional[float] = ...,
) -> _Image: ...
def estimate_noise(image: _Image, data_range: Optional[float] = ...) -> NoiseEstimate: ...
