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
>>> pyrclean.estimate_noise(noisy)["sigma"]  # doctest: +ELLIPSIS
0.09...
>>> denoised = pyrclean.denoise(noisy)
>>> bool(np.abs(denoised - clean).mean() < np.abs(noisy - clean).mean() / 5)
True
"""

import functools
import operator
import string
import warnings

import numpy as np

from . import _pyrclean

__all__ = ["denoise", "estimate_noise", "NoiseWarning", "methods", "tiled_methods", "tile_core",
           "tile_margin", "parameters", "__version__"]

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


#: The parameters of a run as the library declares them (denoise/parameters.h), one dict per
#: keyword: its type, range, default and help; the checks below and the docstrings use them.
parameters = {row["name"]: row for row in _pyrclean.parameters}


def _warn(texts):
    for text in texts:
        warnings.warn(text, NoiseWarning, stacklevel=4)


def _check(keyword, value):
    """The value of a keyword checked against its row: TypeError for a value of the wrong kind,
    ValueError with the row's refusal for one out of range. The row's default is always taken
    (threads=0: the OpenMP runtime's default). Returns the value as the module takes it."""
    row = parameters[keyword]
    kind = row["type"]
    if kind == "flag":
        return bool(value)
    if kind == "choice":
        if not isinstance(value, str) or value not in row["choices"]:
            raise ValueError(_pyrclean.refusal(keyword, keyword, repr(value)))
        return value
    if kind == "whole":
        number = operator.index(value)
    else:
        number = float(value)
    inside = (number > row["min"] if row["min_excluded"] else number >= row["min"]) and number <= row["max"]
    if not (inside or number == row["default"]):
        raise ValueError(_pyrclean.refusal(keyword, keyword, repr(value)))
    return number


def _keywords_after_image(*old_order):
    """Keyword-only options after the image, with the positional calls of the earlier
    signature (options in `old_order`) still taken, under a DeprecationWarning."""
    def wrap(function):
        @functools.wraps(function)
        def call(image, *args, **kwargs):
            if args:
                if len(args) > len(old_order):
                    raise TypeError("%s() takes the image and keyword arguments only" % function.__name__)
                names = old_order[:len(args)]
                warnings.warn("%s(): give %s as keyword%s (%s); passing %s by position is deprecated"
                              % (function.__name__, ", ".join(names), "s" if len(names) > 1 else "",
                                 ", ".join("%s=..." % n for n in names), "them" if len(names) > 1 else "it"),
                              DeprecationWarning, stacklevel=2)
                for name, value in zip(names, args):
                    if name in kwargs:
                        raise TypeError("%s() got multiple values for argument '%s'" % (function.__name__, name))
                    kwargs[name] = value
            return function(image, **kwargs)
        return call
    return wrap


def _channels_last(image, channel_axis):
    """The image with its channels on the last axis, and the axis to move the result's back to
    (None: none moved). channel_axis None: a 2-D image is grey; a 3-D one is taken as (rows,
    columns, channels) when its last axis has at most 4 entries, with a warning that says so
    (scikit-image reads None as "no channel axis", which for a 3-D array would be a volume)."""
    image = np.asanyarray(image)
    if channel_axis is None:
        if image.ndim == 3 and image.shape[2] <= 4:
            warnings.warn("a 3-D image without channel_axis is taken as (rows, columns, channels), its "
                          "last axis of %d as the channels; give channel_axis=-1 to say so"
                          % image.shape[2], UserWarning, stacklevel=4)
        return image, None
    axis = operator.index(channel_axis)
    if image.ndim != 3:
        raise ValueError("channel_axis is the axis of the channels of a 3-D image; this image is %d-D"
                         % image.ndim)
    if not -3 <= axis < 3:
        raise ValueError("channel_axis must be from -3 to 2 for a 3-D image, not %d" % axis)
    axis %= 3
    return (image, None) if axis == 2 else (np.moveaxis(image, axis, -1), axis)


@_keywords_after_image("sigma", "method", "noise", "strength", "threads", "data_range")
def denoise(image, *, sigma=None, method="best", noise="auto", strength=1.0, chroma=1.0, threads=0,
            data_range=None, a=None, b=None, clip_correction=True, channel_axis=None):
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
        ${sigma_range} ${sigma_unit} scaled to those units (pyrdenoise's ``--sigma``; from
        about 1e9 on the 0-255 scale the arithmetic loses the image). By default the noise is
        estimated from the image, as ``estimate_noise(image, data_range=data_range,
        noise=noise)`` does, and the estimate's warnings are raised as ``NoiseWarning``.
    method : ${method_choices}, optional
        ``'best'`` (default): ``'fast'``'s estimate blended with a non-local one (block
        matching and collaborative filtering) under one weight for the image, chosen by a risk
        estimate that needs no clean image; 0.01-0.5 dB above ``'fast'`` on photographs for
        several times its time, each colour channel at its own noise level (noise the estimate
        finds not white, a JPEG's, at the luminance's level in every channel). ``'fast'``: 8
        orientations, the high-pass residual split into oriented bands, the posterior mean and
        a DCT-Wiener second stage.
        ``'posterior'``: 4 orientations and the posterior mean over the hidden multiplier.
        ``'map'``: 4 orientations and the estimate under its most probable value. The methods
        of ``tiled_methods`` (best, fast) run on the tile grid, in memory bounded by the tile
        size and the threads; ``'posterior'`` and ``'map'``, which lose more on tiles, run on
        the whole image at once. pyrdenoise's ``--method``.
    noise : ${noise_choices} or dict, optional
        The noise model, as pyrdenoise's ``--noise``. ``'auto'`` (default, as pyrdenoise
        without ``--noise``): the model the image shows (on images of at least 64 x 64 pixels
        the camera-noise estimate: each channel's own level, measured at its own scale, and
        noise whose level follows brightness denoised through its variance-stabilising
        transform), or the one the figures given name. A dict ``estimate_noise`` returned: the
        image is denoised under that estimate (as ``noise='auto'`` on the image it measured).
        ``'gaussian'``: white noise of one deviation, ``sigma``. ``'poisson-gaussian'``: noise
        of variance ``a * x + b`` at clean value x (raw camera data), denoised through the
        generalized Anscombe transform; without a and b they are estimated, and an image whose
        noise shows no rise with brightness is taken as gaussian (with a ``NoiseWarning``).
    strength : float, optional
        Factor on sigma (given or estimated), ${strength_range} (default ${strength_default},
        as pyrdenoise's ``--strength``): above 1 smooths more, below 1 keeps more detail.
    chroma : float, optional
        The same factor for the two colour-difference channels of a colour image only, on top
        of ``strength``, ${chroma_range} (default ${chroma_default}, as ``--chroma``); grey
        images ignore it.
    threads : int, optional
        Worker threads of the call, ${threads_range}; 0 (default) takes the OpenMP default (one
        per core, or ``OMP_NUM_THREADS``). The result does not depend on it.
    data_range : float, optional
        The value of full scale, ${data_range_range}: ${data_range_default} by default.
    a, b : float, optional
        The Poisson-Gaussian figures in the image's units: the gain a (${a_range} ${a_unit}) and
        the floor b (${b_range} ${b_unit}), both scaled to the image's units, both or neither;
        only with ``noise='poisson-gaussian'`` or ``'auto'``.
    clip_correction : bool, optional
        For Gaussian noise of clipped samples (on by default, as in pyrdenoise): the noise of
        samples clipped at 0 and data_range is smaller and biased, so the denoiser is told the
        clipped samples' deviation and the clip's bias is undone afterwards. uint8 and uint16
        images get it; float images when every sample lies within [0, data_range] and some at
        a bound (the signature of clipped data), none when samples lie beyond.
    channel_axis : int, optional
        The axis of a 3-D image that holds its channels (as in scikit-image); the result has
        them on the same axis. None (default): a 2-D image is grey, and a 3-D image is taken as
        (rows, columns, channels) when its last axis has at most 4 entries, with a
        ``UserWarning`` that asks for ``channel_axis=-1`` (scikit-image reads None as "no
        channel axis").

    All options after the image are keywords; passing them by position, as the earlier
    signature ``denoise(image, sigma, method, noise, strength, threads, data_range)`` did,
    still works but raises a ``DeprecationWarning``.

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
        For a bad shape or channel_axis, an empty image or one of more than 2147483647
        samples, NaN or infinite samples or samples beyond the bound above, a sigma, strength
        or chroma out of its range, a data_range that is not a finite number above 0, a or b out of range, figures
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
    image, moved = _channels_last(image, channel_axis)
    camera = None
    if isinstance(noise, dict):
        noise, sigma, a, b, camera = _estimate_figures(noise, sigma, a, b)
    options = {"method": _check("method", method), "noise": _check("noise", noise),
               "strength": _check("strength", strength), "chroma": _check("chroma", chroma),
               "threads": _check("threads", threads),
               "clip_correction": _check("clip_correction", clip_correction)}
    if data_range is not None:
        _check("data_range", data_range)
    denoised, texts = _pyrclean.denoise(image, sigma=sigma, data_range=data_range, a=a, b=b, camera=camera,
                                        **options)
    _warn(texts)
    return denoised if moved is None else np.ascontiguousarray(np.moveaxis(denoised, -1, moved))


def _estimate_figures(estimate, sigma, a, b):
    """An estimate of estimate_noise given back as ``noise``: (noise, sigma, a, b, camera)."""
    if sigma is not None or a is not None or b is not None:
        raise ValueError("give the noise as figures (sigma, or a and b) or as an estimate (noise=), not both")
    model = estimate.get("model")
    try:
        if model == "gaussian":
            return "gaussian", estimate["sigma"], None, None, None
        if model == "poisson-gaussian":
            return "poisson-gaussian", None, estimate["a"], estimate["b"], None
    except KeyError as missing:
        raise ValueError("a %s noise estimate needs its %s" % (model, missing)) from None
    if model == "camera":
        return "auto", None, None, None, estimate
    raise ValueError("noise as an estimate is a dict estimate_noise returned (model 'gaussian', "
                     "'poisson-gaussian' or 'camera'), not one of model %r" % (model,))


@_keywords_after_image("data_range", "noise")
def estimate_noise(image, *, data_range=None, noise="auto", channel_axis=None):
    """Estimate the noise of an image, as pyrdenoise does.

    ``'auto'`` on an image of at least 64 x 64 pixels (pyrdenoise's default): the camera-noise
    estimate. The noise level against brightness from the quiet blocks of 16 brightness bands
    (rising or falling); where it varies by more than 35 % the image is denoised through the
    variance-stabilising transform it defines ("stabilised"); each channel of the opponent
    colour space gets its own deviation, measured over the Haar scales where its finest scale
    has lost its noise (a JPEG's luminance, subsampled chroma), with the noise spectrum those
    scales give. Too few brightness levels of white noise: the Gaussian or Poisson-Gaussian
    model below instead.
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
    noise : ${noise_choices}, optional
        The model to measure, as for ``denoise`` (default ``'auto'``, as pyrdenoise's
        ``--estimate-only``: Poisson-Gaussian when the noise rises with brightness, Gaussian
        otherwise).
    channel_axis : int, optional
        As for ``denoise``.

    Returns
    -------
    dict
        ``{'model': 'gaussian', 'sigma': s}`` or ``{'model': 'poisson-gaussian', 'a': a, 'b':
        b}``, in the image's own units (sigma 0 for an image without detail); the camera-noise
        estimate as ``{'model': 'camera', 'sigma': rms, 'stabilised': bool, 'sigmas': [...],
        'scales': [[...], ...], 'curve': [(x, sigma), ...], 'chroma_subsampled': bool}``:
        the noise RMS over the samples and channels, whether the image is stabilised, each
        channel's deviation where the denoiser sees it (after the transform; grey, or the
        opponent space's luminance and its two colour differences), each channel's deviations
        by Haar scale when its noise is not white (else empty), the noise deviation against
        the clean value, and whether the chroma was taken as subsampled. Every form is taken
        back by ``denoise(image, noise=estimate)``.

    Raises
    ------
    TypeError, ValueError
        As for ``denoise``.
    MemoryError
        When the estimate needs more memory than the machine has left (checked before it
        allocates) or memory runs out.
    """
    image, _ = _channels_last(image, channel_axis)
    if data_range is not None:
        _check("data_range", data_range)
    model, texts = _pyrclean.estimate_noise(image, data_range=data_range, noise=_check("noise", noise))
    _warn(texts)
    return model


def _fill_in(doc):
    """A docstring with the table's figures in place of its ${keyword_range}, ${keyword_unit},
    ${keyword_default} and ${keyword_choices} marks (None stays None: python -OO)."""
    if doc is None:
        return None
    figures = {}
    for name, row in parameters.items():
        figures[name + "_range"] = row["range"]
        figures[name + "_unit"] = row["unit"]
        figures[name + "_default"] = row["default_text"] or ""
        if row["choices"]:
            figures[name + "_choices"] = "{" + ", ".join(repr(c) for c in row["choices"]) + "}"
    return string.Template(doc).substitute(figures)


denoise.__doc__ = _fill_in(denoise.__doc__)
estimate_noise.__doc__ = _fill_in(estimate_noise.__doc__)
