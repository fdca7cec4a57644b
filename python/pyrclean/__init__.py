"""Image denoising with a Bayesian least-squares Gaussian scale mixture on a steerable pyramid.

The functions take NumPy arrays: 2-D grey images (rows, columns) or 3-D images (rows, columns,
channels) with 1 to 4 channels (grey, grey + alpha, RGB, RGBA), of dtype uint8, uint16, float32
or float64. ``pyrclean.dask`` does the same on chunked Dask arrays.

Examples
--------
>>> import numpy as np, pyrclean
>>> rng = np.random.default_rng(1)
>>> clean = np.full((64, 64), 0.5)
>>> noisy = clean + rng.normal(0, 0.1, clean.shape)
>>> pyrclean.estimate_noise(noisy)  # doctest: +ELLIPSIS
{'model': 'gaussian', 'sigma': 0.09...}
>>> denoised = pyrclean.denoise(noisy)
>>> bool(np.abs(denoised - clean).mean() < np.abs(noisy - clean).mean() / 5)
True
"""

from . import _pyrclean

__all__ = ["denoise", "estimate_noise", "methods", "tiled_methods", "tile_core", "tile_margin",
           "__version__"]

__version__ = _pyrclean.version

#: The method names ``denoise`` accepts, the recommended one first.
methods = _pyrclean.methods

#: The methods that run on the library's tile grid (the others run on the whole image at once).
tiled_methods = _pyrclean.tiled_methods

#: The tile grid: cores of ``tile_core`` pixels along each axis, from the image's top left corner,
#: each tile reading ``tile_margin`` more on every side and cross-faded with its neighbours over
#: 2 * ``tile_margin`` pixels. An axis of at most tile_core + 2 * tile_margin pixels is one tile.
tile_core = _pyrclean.tile_core
tile_margin = _pyrclean.tile_margin


def denoise(image, sigma=None, method="best", noise="gaussian", strength=1.0, threads=0,
            data_range=None):
    """Remove white Gaussian noise from an image.

    Parameters
    ----------
    image : ndarray, shape (M, N) or (M, N, C), C in 1..4
        The noisy image: grey, grey + alpha, RGB or RGBA; uint8, uint16, float32 or float64,
        in any memory order. Colour images are denoised in an orthonormal opponent colour
        space; an alpha channel (the last of 2 or 4) is copied through unchanged.
    sigma : float, optional
        Standard deviation of the noise in the image's own units: 0-255 for uint8, 0-65535 for
        uint16, 0-1 for floats, or relative to ``data_range`` when given (as in scikit-image).
        By default it is estimated from the image, as ``estimate_noise`` does.
    method : {'best', 'posterior', 'map'}, optional
        ``'best'`` (default): 8 orientations, the high-pass residual split into oriented bands,
        the posterior mean and a DCT-Wiener second stage. ``'posterior'``: 4 orientations and
        the posterior mean over the hidden multiplier. ``'map'``: 4 orientations and the
        estimate under its most probable value. The methods of ``tiled_methods`` (best) run on
        the tile grid, in memory bounded by the tile size and the threads; ``'posterior'`` and
        ``'map'``, which lose more on tiles, run on the whole image at once.
    noise : {'gaussian'}, optional
        The noise model; white Gaussian noise of one deviation is the only one.
    strength : float, optional
        Factor on sigma (given or estimated): above 1 smooths more, below 1 keeps more detail.
    threads : int, optional
        Worker threads of the call, 1 to 4096; 0 (default) takes the OpenMP default (one per
        core, or ``OMP_NUM_THREADS``). The result does not depend on it.
    data_range : float, optional
        The value of full scale: 255 for uint8, 65535 for uint16 and 1 for floats by default.

    Returns
    -------
    ndarray
        The denoised image, a new C-ordered array of the input's shape and dtype. Integer
        results are rounded half up and clipped to the dtype's range; float results are not
        clipped. float64 images are denoised in single precision.

    Raises
    ------
    TypeError
        For an unsupported dtype.
    ValueError
        For a bad shape, an empty image, NaN or infinite samples, a sigma, strength or
        data_range that is not a finite number above 0, an unknown method or noise model, a
        thread count out of range, or an image too small to estimate the noise of.
    MemoryError
        When the run needs more memory than the machine has left (checked before the run
        allocates) or memory runs out.

    Notes
    -----
    The GIL is released while the image is denoised; calls from several threads run one after
    the other. For uint8 and uint16 images the result is the one ``pyrdenoise
    --no-clip-correction`` writes for the same samples stored as an 8- or 16-bit PNG. On the
    tile grid a call runs one tile per thread, so it uses no more threads than there are tiles,
    nor more tiles at once than fit in the memory left.
    """
    return _pyrclean.denoise(image, sigma, method, noise, strength, threads, data_range)


def estimate_noise(image, data_range=None):
    """Estimate the deviation of white Gaussian noise in an image.

    The median absolute finest diagonal Haar detail over the quietest 20 % of the 2 x 2 blocks,
    divided by 0.6745; colour images are measured in the opponent colour space of the
    denoiser. Alpha channels are left out.

    Parameters
    ----------
    image : ndarray, shape (M, N) or (M, N, C), C in 1..4
        As for ``denoise``, at least 2 x 2 pixels.
    data_range : float, optional
        As for ``denoise``.

    Returns
    -------
    dict
        ``{'model': 'gaussian', 'sigma': s}`` with s in the image's own units (0 for an image
        without detail).

    Raises
    ------
    TypeError, ValueError
        As for ``denoise``.
    """
    return _pyrclean.estimate_noise(image, data_range)
