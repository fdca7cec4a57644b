"""Denoising of chunked Dask arrays, chunk by chunk, on any Dask scheduler or cluster.

The methods that run on the library's tile grid (``pyrclean.tiled_methods``: best) give the
in-memory result bit for bit: the array is rechunked so that every chunk boundary is a boundary
of the grid's tile cores, and every chunk is denoised together with two tile cores
(2 * ``pyrclean.tile_core`` pixels) of its neighbours on every side it has one, which is all the
tiles that reach into the chunk need to see the same samples as in the whole image; only the
chunk's own pixels are kept (``dask.array.map_overlap``; nothing is added beyond the array's own
edges, which the denoiser mirrors as for a whole image).

The whole-image methods (posterior, map) measure their band statistics on the whole image, which
no chunk sees. They run on each chunk as given, as a whole image with a margin of ``margin``
pixels from its neighbours: the result is close to the in-memory one but not the same (on
photographs about 0.1 dB of PSNR either way, and above 38 dB of PSNR between the two at the
default margin). An array of one chunk (``chunks=-1``) is the in-memory call itself.

The noise model is one for the whole array: Gaussian with sigma given or estimated once from a
sample of chunks, or Poisson-Gaussian with a and b given. The correction for noise clipped at
the range measures the whole image, which no chunk sees, so the Dask path runs without it: the
in-memory call it equals is ``pyrclean.denoise(..., clip_correction=False)``.

One task denoises one chunk with ``threads`` threads; the calls of one worker process take turns.

Examples
--------
>>> import dask.array as da, numpy as np, pyrclean, pyrclean.dask
>>> rng = np.random.default_rng(1)
>>> noisy = (0.5 + rng.normal(0, 0.1, (1400, 400))).astype(np.float32)
>>> lazy = pyrclean.dask.denoise(da.from_array(noisy, chunks=256), sigma=0.1)
>>> rows = lazy.chunks[0]
>>> len(rows) > 1 and all(c % pyrclean.tile_core == 0 for c in rows[:-1])
True
>>> bool((lazy.compute() == pyrclean.denoise(noisy, sigma=0.1, clip_correction=False)).all())
True
"""

import warnings

import numpy as np

import pyrclean

__all__ = ["denoise", "estimate_noise", "grid_chunks", "MARGIN"]

#: Pixels of overlap each chunk is denoised with on every side it has a neighbour, for the
#: methods that do not run on the tile grid.
MARGIN = 64


def grid_chunks(length, chunk):
    """Chunk sizes along an axis of `length` pixels whose boundaries are tile-core boundaries.

    A chunk is `chunk` rounded to a whole number of tile cores, at least two (the overlap the
    tiles need); a last chunk shorter than that joins the one before. An axis that the grid
    holds as one tile (at most tile_core + 2 * tile_margin pixels) is one chunk.
    """
    core = pyrclean.tile_core
    if length <= core + 2 * pyrclean.tile_margin:
        return (length,)
    size = max(2, int(round(chunk / core))) * core
    sizes = [size] * (length // size)
    rest = length - size * len(sizes)
    if rest and sizes and rest < 2 * core:
        sizes[-1] += rest
    elif rest:
        sizes.append(rest)
    return tuple(sizes)


def _as_image_array(array):
    import dask.array as da

    array = da.asarray(array)
    if array.ndim not in (2, 3):
        raise ValueError("image must be 2-D (rows, columns) or 3-D (rows, columns, channels), not "
                         "%d-D" % array.ndim)
    if any(np.isnan(size) for sizes in array.chunks for size in sizes):
        raise ValueError("the array's chunk sizes must be known (they are not after boolean "
                         "indexing, for one); call array.compute_chunk_sizes() first")
    # A chunk holds every channel of its pixels: colour is denoised together.
    return array.rechunk({2: -1}) if array.ndim == 3 else array


def _chunk_sigma(block, data_range):
    return pyrclean.estimate_noise(block, data_range=data_range)["sigma"]


def estimate_noise(array, data_range=None, sample_chunks=4):
    """Estimate the deviation of white Gaussian noise in a Dask array from a sample of its chunks.

    Parameters
    ----------
    array : dask.array.Array or array_like, shape (M, N) or (M, N, C), C in 1..4
        As for ``pyrclean.denoise``.
    data_range : float, optional
        As for ``pyrclean.denoise``.
    sample_chunks : int, optional
        How many chunks are measured, spread evenly over the array in row-major order of the
        chunk grid (all of them when there are fewer). Only those chunks are computed.

    Returns
    -------
    dict
        ``{'model': 'gaussian', 'sigma': s}``: s is the median of the chunks' estimates
        (``pyrclean.estimate_noise`` of each), in the image's own units.

    Raises
    ------
    ValueError
        When no sampled chunk has 2 x 2 pixels, when the chunk sizes are not known (call
        ``array.compute_chunk_sizes()`` first), or as ``pyrclean.estimate_noise``.
    """
    import dask

    array = _as_image_array(array)
    if sample_chunks < 1:
        raise ValueError("sample_chunks must be at least 1, not %r" % (sample_chunks,))
    grid = array.numblocks[:2]
    count = grid[0] * grid[1]
    picks = np.unique(np.linspace(0, count - 1, min(sample_chunks, count)).round().astype(int))
    blocks = [array.blocks[index // grid[1], index % grid[1]] for index in picks]
    blocks = [b for b in blocks if b.shape[0] >= 2 and b.shape[1] >= 2]
    if not blocks:
        raise ValueError("cannot estimate the noise from chunks smaller than 2 x 2 pixels; give sigma")
    sigmas = dask.compute(*[dask.delayed(_chunk_sigma)(b, data_range) for b in blocks])
    return {"model": "gaussian", "sigma": float(np.median(sigmas))}


def _denoise_chunk(block, **options):
    return pyrclean.denoise(block, **options)


def denoise(array, sigma=None, method="best", noise="gaussian", strength=1.0, threads=0,
            data_range=None, margin=MARGIN, sample_chunks=4, *, a=None, b=None):
    """Remove noise from a chunked Dask array, chunk by chunk.

    Parameters
    ----------
    array : dask.array.Array or array_like, shape (M, N) or (M, N, C), C in 1..4
        The noisy image, of a dtype ``pyrclean.denoise`` takes. The channels are taken into one
        chunk. For the tiled methods the chunks are made ``grid_chunks`` of the first chunk's
        size along each axis; each task denoises its chunk plus up to 2 * tile_core pixels on
        every side, so chunks of 2048 to 4096 pixels keep that extra work at 1.7 to 2.6 times.
        For the whole-image methods the chunks stay as they are.
    sigma : float, optional
        As for ``pyrclean.denoise``. By default it is estimated once, before the graph is
        built, by ``estimate_noise(array, data_range, sample_chunks)``, and that one value
        denoises every chunk.
    method, noise, strength, threads, data_range, a, b
        As for ``pyrclean.denoise``; ``threads`` are the threads of each chunk's task. Noise
        other than gaussian needs a and b: a model measured chunk by chunk would not be one
        model (``pyrclean.estimate_noise(part, noise='poisson-gaussian')`` of a computed part
        of the array gives them).
    margin : int, optional
        Overlap in pixels taken from each neighbouring chunk (``MARGIN`` by default) by the
        methods that do not run on the tile grid; the tiled ones take what the grid needs.
    sample_chunks : int, optional
        The chunks measured when sigma is not given.

    Returns
    -------
    dask.array.Array
        The lazily denoised image, of the input's shape and dtype; for the tiled methods equal,
        sample for sample, to ``pyrclean.denoise`` of the whole array with
        ``clip_correction=False``, for the whole-image ones
        close to it (each chunk measures its own statistics) and equal for an array of one
        chunk.

    Raises
    ------
    TypeError, ValueError
        At once, for what ``pyrclean.denoise`` would refuse in every chunk, for a negative
        margin, for noise other than gaussian without a and b, and for chunk sizes that are
        not known (after boolean indexing; ``array.compute_chunk_sizes()`` finds them).
    """
    array = _as_image_array(array)
    if not isinstance(margin, (int, np.integer)) or margin < 0:
        raise ValueError("margin must be a whole number of pixels, 0 or more, not %r" % (margin,))
    options = dict(method=method, noise=noise, strength=strength, threads=threads,
                   data_range=data_range, a=a, b=b, clip_correction=False)
    # Refuse bad arguments now rather than in every task: a 2 x 2 image of the same kind goes
    # through the same checks (its estimate's warnings are not the array's).
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", pyrclean.NoiseWarning)
        pyrclean.denoise(np.zeros((2, 2) + array.shape[2:], array.dtype), sigma=sigma, **options)
    if a is not None:
        return _map_chunks(array, method, margin, options)
    if noise != "gaussian":
        raise ValueError("noise %r needs a and b on a Dask array: one model for every chunk" % (noise,))
    if sigma is None:
        sigma = estimate_noise(array, data_range, sample_chunks)["sigma"]
    if sigma == 0.0:
        return array
    return _map_chunks(array, method, margin, dict(options, sigma=float(sigma)))


def _map_chunks(array, method, margin, options):
    """The lazy result of `options`' call on the chunks: on the tile grid with the overlap its
    tiles need for the tiled methods, with `margin` for the others."""
    if method in pyrclean.tiled_methods:
        chunks = tuple(grid_chunks(n, c[0]) for n, c in zip(array.shape[:2], array.chunks[:2]))
        array = array.rechunk(chunks + array.chunks[2:])
        reach = 2 * pyrclean.tile_core
    else:
        reach = int(margin)
    # No overlap along an axis of one chunk (the overlap may not exceed a chunk).
    depth = {axis: reach if len(array.chunks[axis]) > 1 else 0 for axis in (0, 1)}
    if array.ndim == 3:
        depth[2] = 0
    return array.map_overlap(_denoise_chunk, depth=depth, boundary="none", trim=True,
                             dtype=array.dtype, meta=np.empty((0,) * array.ndim, array.dtype),
                             **options)
