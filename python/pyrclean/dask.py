"""Denoising of chunked Dask arrays, chunk by chunk, on any Dask scheduler or cluster.

Every chunk is denoised by ``pyrclean.denoise`` together with a margin of ``margin`` pixels from
its neighbours (``dask.array.map_overlap``; nothing is added beyond the array's own edges, where
the denoiser mirrors as it does for a whole image), and only its own pixels are kept. Each chunk
measures its own band statistics, so the result is close to the in-memory one but not the same
(see the README for figures); with one chunk it is the in-memory result bit for bit. One task
denoises one chunk with ``threads`` threads; the calls of one worker process take turns.

Examples
--------
>>> import dask.array as da, numpy as np, pyrclean.dask
>>> rng = np.random.default_rng(1)
>>> noisy = da.from_array(0.5 + rng.normal(0, 0.1, (256, 256)), chunks=128)
>>> denoised = pyrclean.dask.denoise(noisy, sigma=0.1)
>>> denoised.chunks, denoised.dtype
(((128, 128), (128, 128)), dtype('float64'))
>>> bool(abs(denoised - 0.5).mean().compute() < 0.02)
True
"""

import numpy as np

import pyrclean

__all__ = ["denoise", "estimate_noise", "MARGIN"]

#: Pixels of overlap each chunk is denoised with on every side it has a neighbour.
MARGIN = 64


def _as_image_array(array):
    import dask.array as da

    array = da.asarray(array)
    if array.ndim not in (2, 3):
        raise ValueError("image must be 2-D (rows, columns) or 3-D (rows, columns, channels), not "
                         "%d-D" % array.ndim)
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
        When no sampled chunk has 2 x 2 pixels, or as ``pyrclean.estimate_noise``.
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
            data_range=None, margin=MARGIN, sample_chunks=4):
    """Remove white Gaussian noise from a chunked Dask array, chunk by chunk.

    Parameters
    ----------
    array : dask.array.Array or array_like, shape (M, N) or (M, N, C), C in 1..4
        The noisy image, of a dtype ``pyrclean.denoise`` takes. Chunks may have any size along
        rows and columns (a few hundred pixels or more keep the result close to the in-memory
        one); the channels are taken into one chunk.
    sigma : float, optional
        As for ``pyrclean.denoise``. By default it is estimated once, before the graph is
        built, by ``estimate_noise(array, data_range, sample_chunks)``, and that one value
        denoises every chunk.
    method, noise, strength, threads, data_range
        As for ``pyrclean.denoise``; ``threads`` are the threads of each chunk's task.
    margin : int, optional
        Overlap in pixels taken from each neighbouring chunk (``MARGIN`` by default).
    sample_chunks : int, optional
        The chunks measured when sigma is not given.

    Returns
    -------
    dask.array.Array
        The lazily denoised image: the input's shape, dtype and chunks (channels in one chunk).

    Raises
    ------
    TypeError, ValueError
        At once, for what ``pyrclean.denoise`` would refuse in every chunk, and for a negative
        margin.
    """
    array = _as_image_array(array)
    if not isinstance(margin, (int, np.integer)) or margin < 0:
        raise ValueError("margin must be a whole number of pixels, 0 or more, not %r" % (margin,))
    options = dict(method=method, noise=noise, strength=strength, threads=threads,
                   data_range=data_range)
    # Refuse bad arguments now rather than in every task: a 2 x 2 image of the same kind goes
    # through the same checks.
    pyrclean.denoise(np.zeros((2, 2) + array.shape[2:], array.dtype), sigma=sigma, **options)
    if sigma is None:
        sigma = estimate_noise(array, data_range, sample_chunks)["sigma"]
    if sigma == 0.0:
        return array
    depth = {0: int(margin), 1: int(margin)}
    if array.ndim == 3:
        depth[2] = 0
    return array.map_overlap(_denoise_chunk, depth=depth, boundary="none", trim=True,
                             dtype=array.dtype, meta=np.empty((0,) * array.ndim, array.dtype),
                             sigma=float(sigma), **options)
