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

import warnings

from . import _pyrclean

__all__ = ["denoise", "estimate_noise", "NoiseWarning", "methods", "tiled_methods", "tile_core",
           "tile_margin", "__version__"]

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


class NoiseWarning(RuntimeWarning):
    """A noise estimate that may be wrong for the image; the message says why."""


def _warn(texts):
    for text in texts:
        warnings.warn(text, NoiseWarning, stacklevel=3)


def denoise(image, sigma=None, method="best", noise="gaussian", strength=1.0, threads=0,
            data_range=None, *, a=None, b=None, clip_correction=True):
    """Remove noise from an image: white Gaussian noise, or noise that grows with brightness.

    Parameters
    ----------
    image : ndarray, shape (M, N) or (M, N, C), C in 1..4
        The noisy image: grey, grey + alpha, RGB or RGBA; uint8, uint16, float32 or float64,
        in any memory order and either byte order. Float samples may reach 1e15 * data_range /
        255 in magnitude (1e15 on the 0-255 scale the denoiser works on; beyond it its
        single-precision arithmetic overflows). Colour images are denoised in an orthonormal opponent colour
        space; an alpha channel (the last of 2 or 4) is copied through unchanged.
    sigma : float, optional
        Standard deviation of the noise in the image's own units: 0-255 for uint8, 0-65535 for
        uint16, 0-1 for floats, or relative to ``data_range`` when given (as in scikit-image);
        above 0 and at most 1e6 * data_range / 255 (pyrdenoise's bound of 1e6 on the 0-255
        scale; from about 1e9 the arithmetic loses the image). By default the noise is estimated from the image, as ``estimate_noise(image,
        data_range, noise)`` does, and the estimate's warnings are raised as ``NoiseWarning``.
    method : {'best', 'posterior', 'map'}, optional
        ``'best'`` (default): 8 orientations, the high-pass residual split into oriented bands,
        the posterior mean and a DCT-Wiener second stage. ``'posterior'``: 4 orientations and
        the posterior mean over the hidden multiplier. ``'map'``: 4 orientations and the
        estimate under its most probable value. The methods of ``tiled_methods`` (best) run on
        the tile grid, in memory bounded by the tile size and the threads; ``'posterior'`` and
        ``'map'``, which lose more on tiles, run on the whole image at once.
    noise : {'gaussian', 'poisson-gaussian', 'auto'}, optional
        The noise model, as pyrdenoise's ``--noise``. ``'gaussian'`` (default): white noise of
        one deviation, ``sigma``. ``'poisson-gaussian'``: noise of variance ``a * x + b`` at
        clean value x (raw camera data), denoised through the generalized Anscombe transform;
        without a and b they are estimated, and an image whose noise shows no rise with
        brightness is taken as gaussian (with a ``NoiseWarning``). ``'auto'``: the model the
        image shows, or the one the figures given name.
    strength : float, optional
        Factor on sigma (given or estimated), above 0 and at most 100 (as pyrdenoise's
        ``--strength``): above 1 smooths more, below 1 keeps more detail.
    threads : int, optional
        Worker threads of the call, 1 to 4096; 0 (default) takes the OpenMP default (one per
        core, or ``OMP_NUM_THREADS``). The result does not depend on it.
    data_range : float, optional
        The value of full scale: 255 for uint8, 65535 for uint16 and 1 for floats by default.
    a, b : float, optional
        The Poisson-Gaussian figures in the image's units: the gain a (above 0) and the floor b
        (0 or above), both or neither; only with ``noise='poisson-gaussian'`` or ``'auto'``.
    clip_correction : bool, optional
        For Gaussian noise in uint8 and uint16 images (on by default, as in pyrdenoise): the
        noise of samples clipped at 0 and data_range is smaller and biased, so the denoiser is
        told the clipped samples' deviation and the clip's bias is undone afterwards. Float
        images are not clipped and never corrected.

    Returns
    -------
    ndarray
        The denoised image, a new C-ordered array of the input's shape and dtype, in the
        machine's byte order. Integer
        results are rounded half up and clipped to the dtype's range; float results are not
        clipped. float64 images are denoised in single precision.

    Raises
    ------
    TypeError
        For an unsupported dtype.
    ValueError
        For a bad shape, an empty image or one of more than 2147483647 samples, NaN or
        infinite samples or samples beyond the bound above, a sigma or strength out of its
        range, a data_range that is not a finite number above 0, a or b out of range, figures
        of the other noise model, an unknown method or noise model, a thread count out of
        range, or an image too small to estimate the noise of.
    MemoryError
        When the run needs more memory than the machine has left (checked before the run
        allocates) or memory runs out.

    Notes
    -----
    The GIL is released while the image is denoised; calls from several threads run one after
    the other. For uint8 and uint16 images the result is the one pyrdenoise writes for the same
    samples stored as an 8- or 16-bit PNG with the same options (``clip_correction=False``:
    ``--no-clip-correction``). On the
    tile grid a call runs one tile per thread, so it uses no more threads than there are tiles,
    nor more tiles at once than fit in the memory left.
    """
    denoised, texts = _pyrclean.denoise(image, sigma, method, noise, strength, threads, data_range,
                                        a, b, clip_correction)
    _warn(texts)
    return denoised


def estimate_noise(image, data_range=None, noise="gaussian"):
    """Estimate the noise of an image, as pyrdenoise does.

    Gaussian: the median absolute finest diagonal Haar detail over the quietest 20 % of the
    2 x 2 blocks, divided by 0.6745; colour images are measured in the opponent colour space of
    the denoiser. Poisson-Gaussian: the noise variance of the smooth blocks of 16 brightness
    bands, each plane on its own, and a robust line a * x + b through them. Alpha channels are
    left out. Warnings that the estimate may be wrong (noise under the quantisation step, fine
    detail removed, too few smooth blocks, no rise with brightness) are raised as
    ``NoiseWarning``.

    Parameters
    ----------
    image : ndarray, shape (M, N) or (M, N, C), C in 1..4
        As for ``denoise``, at least 2 x 2 pixels.
    data_range : float, optional
        As for ``denoise``.
    noise : {'gaussian', 'poisson-gaussian', 'auto'}, optional
        The model to measure, as for ``denoise``.

    Returns
    -------
    dict
        ``{'model': 'gaussian', 'sigma': s}`` or ``{'model': 'poisson-gaussian', 'a': a, 'b':
        b}``, in the image's own units (sigma 0 for an image without detail).

    Raises
    ------
    TypeError, ValueError
        As for ``denoise``.
    MemoryError
        When the estimate needs more memory than the machine has left (checked before it
        allocates) or memory runs out.
    """
    model, texts = _pyrclean.estimate_noise(image, data_range, noise)
    _warn(texts)
    return model
