"""Denoising of chunked Dask arrays, chunk by chunk, on any Dask scheduler or cluster.

The methods that run on the library's tile grid (``pyrclean.tiled_methods``: best, the default
as in memory, and fast) give the
in-memory result bit for bit, the clipping correction included: ``pyrclean.dask.denoise(x)``
is ``pyrclean.denoise(x)`` sample for sample for the same options. The array is rechunked so
that every chunk boundary is a boundary of the grid's tile cores, and each chunk is read with
``pyrclean.tile_margin`` pixels of its neighbours on every side it has one: what its own tiles
read. The run goes in passes over the chunks, each pass a task per chunk:

1. the first pass's statistics, reduced once over all chunks: the noise estimate (the in-memory
   estimate, from every chunk's block records; the camera-noise estimate, when it stabilises
   the image, with a second look at every chunk's blocks through the transform) and whether
   the samples show clipped noise;
2. with clipped noise, the clipping correction's sums in blocks of the tile grid, added in the
   in-memory order: its effective sigma;
3. for best, the weight of its blend: the sums of its risk estimate on each of its risk tiles
   (8 spread over the grid, every tile of a grid of at most 8), a task each from the chunk
   that holds the tile, added in tile order as in memory;
4. each chunk's own tiles, denoised (for best: both estimates, blended under that weight);
5. each chunk's output, joined from its tiles and the cross-fade strips of its neighbours'
   tiles that reach into it (``pyrclean.tile_margin`` pixels on either side of a boundary).

Each tile is so denoised once (a risk tile's task hands its two estimates to its chunk's), where
the former overlap of two tile cores on every side denoised most of them several times. The
in-memory default's residual check after its run (which needs the whole output) is not made:
where it would denoise again under the plain estimate or return the input, with a warning, the
result here is the unchecked run's.

The whole-image methods (posterior, map) measure their band statistics on the whole image, which
no chunk sees. They run on each chunk as given, as a whole image with a margin of ``margin``
pixels from its neighbours and without the clipping correction: the result is close to the
in-memory one but not the same (on photographs about 0.1 dB of PSNR either way, and above 38 dB
of PSNR between the two at the default margin). An array of one chunk (``chunks=-1``) is the
in-memory call itself.

The noise model is one for the whole array, given (sigma, or a and b) or estimated once as
``pyrclean.estimate_noise`` estimates it, from the block records of every chunk: with
``noise='auto'`` (the default) the camera-noise estimate on images of 64 x 64 pixels and more
(each channel's deviation, through the stabilising transform when the noise follows
brightness, or its fallback, the plain model), the plain automatic choice on smaller ones; with
``noise='gaussian'`` or ``'poisson-gaussian'`` the plain estimate. Or, with ``sample_chunks``,
the median of a sample of chunks' Gaussian estimates.

One task denoises one chunk's tiles with ``threads`` threads.

``dask.distributed`` starts its worker processes with ``MALLOC_TRIM_THRESHOLD_`` set (to give
memory back to the system), which also stops glibc from raising its mmap threshold: every buffer
above 128 KiB is then mapped and unmapped afresh, and the tiles take 40-50 % more CPU time; and
its threshold of 64 KiB hands the top of the heap back whenever a buffer there is freed, which
best's block matching does at every strip of rows (its pages then fault in again): best takes
about 1.3 times its in-memory CPU with the mmap threshold alone. A cluster for pyrclean should
start its workers with both raised (freed memory beyond them is still given back)::

    dask.config.set({"distributed.nanny.pre-spawn-environ.MALLOC_MMAP_THRESHOLD_": 1 << 25,
                     "distributed.nanny.pre-spawn-environ.MALLOC_TRIM_THRESHOLD_": 1 << 27})

Examples
--------
>>> import dask.array as da, numpy as np, pyrclean, pyrclean.dask
>>> rng = np.random.default_rng(1)
>>> noisy = np.clip(128 + rng.normal(0, 30, (1400, 400)), 0, 255).astype(np.uint8)
>>> lazy = pyrclean.dask.denoise(da.from_array(noisy, chunks=256))
>>> rows = lazy.chunks[0]
>>> len(rows) > 1 and all(c % pyrclean.tile_core == 0 for c in rows[:-1])
True
>>> bool((lazy.compute() == pyrclean.denoise(noisy)).all())
True
"""

import math
import warnings

import numpy as np

import pyrclean
from pyrclean import _pyrclean

__all__ = ["denoise", "estimate_noise", "grid_chunks", "MARGIN"]

#: Pixels of overlap each chunk is denoised with on every side it has a neighbour, for the
#: methods that do not run on the tile grid.
MARGIN = 64

# Images of up to this many 2 x 2 blocks keep every block's detail in the estimate's records,
# which it needs when fewer than 5 blocks are quiet (a tiny or almost wholly clipped image).
_ALL_MAGNITUDES_BLOCKS = 1 << 22


def grid_chunks(length, chunk):
    """Chunk sizes along an axis of `length` pixels whose boundaries are tile-core boundaries.

    A chunk is `chunk` rounded to a whole number of tile cores, at least one; a last chunk
    shorter than one tile core joins the one before. An axis that the grid holds as one tile
    (at most tile_core + 2 * tile_margin pixels) is one chunk.
    """
    core = pyrclean.tile_core
    if length <= core + 2 * pyrclean.tile_margin:
        return (length,)
    size = max(1, int(round(chunk / core))) * core
    sizes = [size] * (length // size)
    rest = length - size * len(sizes)
    if rest and sizes and rest < core:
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


def _range_of(dtype, data_range):
    if data_range is not None:
        return float(data_range)
    return {1: 255.0, 2: 65535.0}[dtype.itemsize] if dtype.kind == "u" else 1.0


def _colours(array):
    channels = array.shape[2] if array.ndim == 3 else 1
    return channels - 1 if channels in (2, 4) else channels


class _Grid:
    """The chunks of an array on the tile grid, read with the tiles' margin: chunk (i, j) as a
    delayed native array of its colour channels with the overlap, the image position of its
    top left sample and its own rectangle (x0, y0, x1, y1)."""

    def __init__(self, array, data_range):
        import dask.array as da

        chunks = tuple(grid_chunks(n, c[0]) for n, c in zip(array.shape[:2], array.chunks[:2]))
        self.array = array.rechunk(chunks + array.chunks[2:])
        self.height, self.width = array.shape[:2]
        self.colours = _colours(array)
        self.range = _range_of(array.dtype, data_range)
        colour = self.array if array.ndim == 2 or self.colours == array.shape[2] else \
            self.array[..., :self.colours]
        margin = pyrclean.tile_margin
        depth = {axis: margin if len(chunks[axis]) > 1 else 0 for axis in (0, 1)}
        if array.ndim == 3:
            depth[2] = 0
        padded = da.overlap.overlap(colour, depth=depth, boundary="none")
        blocks = padded.to_delayed()
        starts = [np.concatenate([[0], np.cumsum(c)]).astype(int) for c in chunks]
        self.shape = (len(chunks[0]), len(chunks[1]))
        self.chunks = chunks
        self.blocks, self.origin, self.core = {}, {}, {}
        for i in range(self.shape[0]):
            for j in range(self.shape[1]):
                y0, y1, x0, x1 = starts[0][i], starts[0][i + 1], starts[1][j], starts[1][j + 1]
                self.blocks[i, j] = blocks[(i, j, 0) if array.ndim == 3 else (i, j)]
                self.origin[i, j] = (int(x0 - (depth[1] if j > 0 else 0)), int(y0 - (depth[0] if i > 0 else 0)))
                self.core[i, j] = (int(x0), int(y0), int(x1), int(y1))

    def each(self):
        return sorted(self.blocks)

    def geometry(self, key):
        x, y = self.origin[key]
        return x, y, self.width, self.height, self.core[key], self.range


def _native(block):
    block = np.asarray(block)
    return block if block.dtype.isnative else block.astype(block.dtype.newbyteorder("="))


def _statistics(block, x, y, width, height, core, range_, records, levels=False):
    return _pyrclean._chunk_statistics(_native(block), x, y, width, height, core, range_, records,
                                       levels)


def _model(stats, width, height, colours, noise):
    model = _pyrclean._model_of_records(list(stats), width, height, colours, noise)
    if model is None:
        raise ValueError("too few quiet blocks to estimate the noise of this array in chunks; give sigma")
    return model


def _exact_model(grid, noise):
    """The delayed in-memory estimate's model on the 0-255 scale (('gaussian', sigma) or
    ('poisson-gaussian', a, b)), and the statistics it comes from."""
    import dask

    blocks = (grid.width // 2) * (grid.height // 2)
    if blocks == 0:
        raise ValueError("cannot estimate the noise of an image smaller than 2 x 2 pixels; give sigma")
    records = 2 if blocks <= _ALL_MAGNITUDES_BLOCKS else 1
    levels = noise != "gaussian"
    stats = [dask.delayed(_statistics)(grid.blocks[k], *grid.geometry(k), records, levels)
             for k in grid.each()]
    return dask.delayed(_model)(stats, grid.width, grid.height, grid.colours, noise), stats


def _camera_applies(grid, noise):
    """Whether the in-memory default takes the camera-noise estimate for this array."""
    return noise == "auto" and grid.width >= 64 and grid.height >= 64 and grid.colours in (1, 3)


def _camera_records(block, x, y, width, height, core, range_):
    return _pyrclean._camera_records(_native(block), x, y, width, height, core, range_)


def _camera_domain(block, x, y, width, height, core, range_, levels):
    return _pyrclean._camera_domain_records(_native(block), x, y, width, height, core, range_, levels)


def _camera_estimate(grid):
    """The delayed camera-noise estimate (a dict of its figures on the 0-255 scale), made as the
    in-memory one from every chunk's records: the levels from all of them, then, when they call
    for the stabilising transform, every chunk's blocks through it; and the plain estimate's
    statistics, which its fallbacks take."""
    import dask

    blocks = (grid.width // 2) * (grid.height // 2)
    records = 2 if blocks <= _ALL_MAGNITUDES_BLOCKS else 1
    stats = [dask.delayed(_statistics)(grid.blocks[k], *grid.geometry(k), records, True) for k in grid.each()]
    parts = [dask.delayed(_camera_records)(grid.blocks[k], *grid.geometry(k)) for k in grid.each()]
    levels = dask.delayed(_camera_levels)(parts)
    domain = [dask.delayed(_camera_domain)(grid.blocks[k], *grid.geometry(k), levels) for k in grid.each()]
    camera = dask.delayed(_camera_of_records)(levels, parts, domain, grid.colours, stats, grid.width,
                                              grid.height)
    return camera, stats


# The module's functions reach the workers through these (a module function cannot be pickled).
def _camera_levels(parts):
    return _pyrclean._camera_levels(list(parts))


def _camera_of_records(levels, parts, domain, colours, stats, width, height):
    return _pyrclean._camera_of_records(levels, list(parts), list(domain), colours, list(stats), width, height)


def _fallback_model(camera, stats, width, height, colours):
    """The plain estimate's model when the camera estimate falls back to it, else None."""
    if camera["fallback"] is None:
        return None
    return _model(stats, width, height, colours, "auto")


def _in_view_units(model, range_):
    """A model on the 0-255 scale in the image's units, as the library reports an estimate."""
    k = 255.0 / range_
    if model[0] == "gaussian":
        return {"model": "gaussian", "sigma": model[1] / k}
    return {"model": "poisson-gaussian", "a": model[1] / k, "b": model[2] / (k * k)}


def _on_scale(noise, range_):
    """A model in the image's units on the 0-255 scale, as the library takes one."""
    k = 255.0 / range_
    if noise["model"] == "gaussian":
        return ("gaussian", noise["sigma"] * k)
    return ("poisson-gaussian", noise["a"] * k, noise["b"] * k * k)


def estimate_noise(array, data_range=None, sample_chunks=None, *, noise="auto"):
    """Estimate the noise of a Dask array.

    Parameters
    ----------
    array : dask.array.Array or array_like, shape (M, N) or (M, N, C), C in 1..4
        As for ``pyrclean.denoise``.
    data_range : float, optional
        As for ``pyrclean.denoise``.
    sample_chunks : int, optional
        None (the default): the in-memory estimate of the whole array (that of
        ``pyrclean.estimate_noise(x, noise=noise)``, the camera-noise estimate with 'auto'),
        found chunk by chunk on the tile grid and reduced once. A number: the median of the gaussian estimates of that many chunks, spread evenly
        over the array in row-major order of the chunk grid (all of them when there are fewer);
        only those chunks are computed, and the model is gaussian ('poisson-gaussian' is refused).
    noise : {'auto', 'gaussian', 'poisson-gaussian'}, optional
        As for ``pyrclean.estimate_noise``.

    Returns
    -------
    dict
        As ``pyrclean.estimate_noise``'s model: ``{'model': 'gaussian', 'sigma': s}``,
        ``{'model': 'poisson-gaussian', 'a': a, 'b': b}`` or the camera-noise estimate's
        ``{'model': 'camera', ...}``, in the image's own units.

    Raises
    ------
    ValueError
        When the array (or every sampled chunk) is smaller than 2 x 2 pixels, when the chunk
        sizes are not known (call ``array.compute_chunk_sizes()`` first), or as
        ``pyrclean.estimate_noise``.
    """
    import dask

    array = _as_image_array(array)
    if noise not in ("auto", "gaussian", "poisson-gaussian"):
        raise ValueError("noise must be 'gaussian', 'poisson-gaussian' or 'auto', not %r" % (noise,))
    if sample_chunks is None:
        grid = _Grid(array, data_range)
        if _camera_applies(grid, noise):
            return _camera_in_view_units(grid)
        model, _ = _exact_model(grid, noise)
        return _in_view_units(model.compute(), grid.range)
    if noise == "poisson-gaussian":
        raise ValueError("sample_chunks estimates gaussian noise only")
    if sample_chunks < 1:
        raise ValueError("sample_chunks must be at least 1, not %r" % (sample_chunks,))
    shape = array.numblocks[:2]
    count = shape[0] * shape[1]
    picks = np.unique(np.linspace(0, count - 1, min(sample_chunks, count)).round().astype(int))
    blocks = [array.blocks[index // shape[1], index % shape[1]] for index in picks]
    blocks = [b for b in blocks if b.shape[0] >= 2 and b.shape[1] >= 2]
    if not blocks:
        raise ValueError("cannot estimate the noise from chunks smaller than 2 x 2 pixels; give sigma")
    sigmas = dask.compute(*[dask.delayed(_chunk_sigma)(b, data_range) for b in blocks])
    return {"model": "gaussian", "sigma": float(np.median(sigmas))}


def _camera_in_view_units(grid):
    """The camera-noise estimate as pyrclean.estimate_noise returns it (its fallback: the plain
    model), its noise RMS over every 7th sample of the image gathered from the chunks."""
    import dask

    camera, stats = _camera_estimate(grid)
    camera, fallback = dask.compute(camera, dask.delayed(_fallback_model)(camera, stats, grid.width,
                                                                         grid.height, grid.colours))
    if fallback is not None:
        return _in_view_units(fallback, grid.range)
    sampled = np.zeros(0, np.float32)
    if camera["stabilised"]:
        parts = dask.compute(*[dask.delayed(_camera_samples)(grid.blocks[k], *grid.geometry(k))
                               for k in grid.each()])
        index = np.concatenate([p[0] for p in parts])
        sampled = np.concatenate([p[1] for p in parts])[np.argsort(index, kind="stable")]
    return _pyrclean._camera_estimate(camera, sampled, grid.colours, grid.range)


def _camera_samples(block, x, y, width, height, core, range_):
    return _pyrclean._camera_samples(_native(block), x, y, width, height, core, range_)


def _chunk_sigma(block, data_range):
    axis = -1 if block.ndim == 3 else None
    return pyrclean.estimate_noise(block, data_range=data_range, noise="gaussian", channel_axis=axis)["sigma"]


def denoise(array, sigma=None, method="best", noise="auto", strength=1.0, threads=0,
            data_range=None, margin=MARGIN, sample_chunks=None, *, a=None, b=None, chroma=1.0,
            clip_correction=True):
    """Remove noise from a chunked Dask array, chunk by chunk.

    Parameters
    ----------
    array : dask.array.Array or array_like, shape (M, N) or (M, N, C), C in 1..4
        The noisy image, of a dtype ``pyrclean.denoise`` takes. The channels are taken into one
        chunk. For the tiled methods the chunks are made ``grid_chunks`` of the first chunk's
        size along each axis, and each task reads its chunk plus ``pyrclean.tile_margin``
        pixels on every side: chunks of 2048 pixels and more keep that extra reading under 5 %.
        For the whole-image methods the chunks stay as they are.
    sigma : float, optional
        As for ``pyrclean.denoise``. By default it is estimated once for the whole array
        (``estimate_noise(array, data_range, sample_chunks)``), and that one value denoises
        every chunk.
    method : str, optional
        As for ``pyrclean.denoise`` (``'best'`` by default).
    noise, strength, threads, data_range, a, b, chroma, clip_correction
        As for ``pyrclean.denoise`` (``noise`` a model's name only: an estimate's dict is
        refused; the default estimates the whole array once); ``threads`` are the threads of
        each chunk's task. The whole-image methods run without the clipping correction and with
        chroma 1.
    margin : int, optional
        Overlap in pixels taken from each neighbouring chunk (``MARGIN`` by default) by the
        methods that do not run on the tile grid; the tiled ones take what their tiles read.
    sample_chunks : int, optional
        As for ``estimate_noise``, when no figures are given.

    Returns
    -------
    dask.array.Array
        The lazily denoised image, of the input's shape and dtype; for the tiled methods equal,
        sample for sample, to ``pyrclean.denoise`` of the whole array with the same options
        (the noise estimated, or given); for the whole-image ones close to it (each
        chunk measures its own statistics) and equal for an array of one chunk without clipping.

    Raises
    ------
    TypeError, ValueError
        At once, for what ``pyrclean.denoise`` would refuse in every chunk, for a negative
        margin, for noise='poisson-gaussian' with sample_chunks,
        and for chunk sizes that are not known (after boolean indexing;
        ``array.compute_chunk_sizes()`` finds them).
    """
    array = _as_image_array(array)
    if not isinstance(margin, (int, np.integer)) or margin < 0:
        raise ValueError("margin must be a whole number of pixels, 0 or more, not %r" % (margin,))
    if isinstance(noise, dict):
        raise ValueError("noise must be a model's name here, not an estimate: leave noise='auto' "
                         "(the array's estimate is made once for the whole array) or give its "
                         "figures as sigma, or as a and b with noise='poisson-gaussian'")
    options = dict(method=method, noise=noise, strength=strength, threads=threads,
                   data_range=data_range, a=a, b=b, clip_correction=clip_correction)
    if chroma != 1.0:
        options["chroma"] = chroma
    # Refuse bad arguments now rather than in every task: a 2 x 2 image of the same kind goes
    # through the same checks (its estimate's warnings are not the array's).
    if array.ndim == 3:  # a chunk's channels are its last axis
        options["channel_axis"] = -1
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", pyrclean.NoiseWarning)
        pyrclean.denoise(np.zeros((2, 2) + array.shape[2:], array.dtype), sigma=sigma, **options)
    if sigma is None and a is None and sample_chunks is not None and noise == "poisson-gaussian":
        raise ValueError("sample_chunks estimates gaussian noise only")
    if method in pyrclean.tiled_methods:
        return _tiled(array, sigma, method, noise, strength, chroma, threads, data_range,
                      sample_chunks, a, b, clip_correction)
    options["clip_correction"] = False
    options.pop("chroma", None)
    if a is not None:
        return _map_chunks(array, margin, options)
    if sigma is None:
        estimate = estimate_noise(array, data_range, sample_chunks, noise=noise)
        if estimate["model"] != "gaussian":
            options.update(noise="poisson-gaussian", a=estimate["a"], b=estimate["b"])
            return _map_chunks(array, margin, options)
        sigma = estimate["sigma"]
    if sigma == 0.0:
        return array
    return _map_chunks(array, margin, dict(options, sigma=float(sigma), noise="gaussian"))


def _denoise_chunk(block, **options):
    return pyrclean.denoise(block, **options)


def _map_chunks(array, margin, options):
    """The lazy result of `options`' call on the chunks as they are, with `margin` pixels of
    overlap (none along an axis of one chunk: the overlap may not exceed a chunk)."""
    depth = {axis: int(margin) if len(array.chunks[axis]) > 1 else 0 for axis in (0, 1)}
    if array.ndim == 3:
        depth[2] = 0
    return array.map_overlap(_denoise_chunk, depth=depth, boundary="none", trim=True,
                             dtype=array.dtype, meta=np.empty((0,) * array.ndim, array.dtype),
                             **options)


# ---- the tiled methods: passes over the chunks of the tile grid ----

def _plan(model, stats, integer, strength, clip_correction, camera=None, fused=False):
    """What the tiles need from the first pass: ('gaussian', s) / ('anscombe', a, b), what follows
    them, the deviation the clipping sums take (None: no correction), and the camera noise they
    are denoised under (None: none). `model` on the 0-255 scale, before the strength; None when
    `camera`, the camera-noise estimate, has no fallback (then the run is denoise_camera_noise's:
    the luminance's deviation times the strength, through the stabilising transform or as
    clipped Gaussian noise, each channel with its factor and spectrum). `fused`: the fused
    method's plan, whose clipping correction takes the deviation as a float, as fused_denoise
    does."""
    if model is None:
        base = camera["sigmas"][0] * strength
        if not base > 0.0:
            return {"tiles": None, "after": None, "clip": None, "camera": None}
        if camera["stabilised"]:
            return {"tiles": ("gaussian", base), "after": ("camera", camera), "clip": None, "camera": camera}
        return dict(_gaussian_plan(base, stats, integer, clip_correction, fused), camera=camera)
    if model[0] == "poisson-gaussian":
        a, b = model[1] * (strength * strength), model[2] * (strength * strength)
        if not (1e-6 <= a <= 1e6 and b <= 1e12):
            raise ValueError("strength %r takes the noise model out of its range" % (strength,))
        return {"tiles": ("anscombe", a, b), "after": ("anscombe", a, b), "clip": None, "camera": None}
    sigma = model[1] * strength
    if np.float32(sigma) <= 0:
        return {"tiles": None, "after": None, "clip": None, "camera": None}
    return dict(_gaussian_plan(sigma, stats, integer, clip_correction, fused), camera=None)


def _gaussian_plan(sigma, stats, integer, clip_correction, fused=False):
    at_bound = any(s["at_bound"] for s in stats)
    beyond = any(s["beyond"] for s in stats)
    if clip_correction and at_bound and (integer or not beyond):
        clip = float(np.float32(sigma)) if fused else sigma
        return {"tiles": None, "after": ("clip", clip), "clip": clip}
    return {"tiles": ("gaussian", sigma), "after": ("none",), "clip": None}


def _clip_sums(block, x, y, width, height, core, range_, plan):
    if plan["clip"] is None:
        return None
    return _pyrclean._clip_block_sums(_native(block), x, y, width, height, core, range_, plan["clip"])


def _with_clip_sigma(plan, sums, grid_blocks, samples):
    """The plan with the clipping correction's effective sigma: the block sums added plane by
    plane, row of blocks by row of blocks, left to right, then the planes (the in-memory order)."""
    if plan["clip"] is None:
        return plan
    planes = sums[0][1].shape[0]
    whole = np.zeros((planes,) + grid_blocks)
    for (row, column), part in sums:
        whole[:, row:row + part.shape[1], column:column + part.shape[2]] = part
    total = 0.0
    for c in range(planes):
        plane = 0.0
        for value in whole[c].ravel().tolist():
            plane += value
        total += plane
    return dict(plan, tiles=("gaussian", math.sqrt(total / samples)))


def _chunk_tiles(block, x, y, width, height, core, range_, plan, method, chroma, threads):
    block = _native(block)
    if plan["tiles"] is None:  # nothing to remove: the samples through the scale and back
        x0, y0, x1, y1 = core
        return ("copy", _pyrclean._round_trip(block[y0 - y:y1 - y, x0 - x:x1 - x], range_))
    return ("tiles", _pyrclean._denoise_tiles(block, x, y, width, height, core, range_, plan["tiles"],
                                              method, chroma, threads, plan["camera"]))


def _crop(tiles, core):
    """The pieces of a chunk's tiles (bands, or the fused method's blended tiles: (..., x, y,
    samples)) cut to another chunk's rectangle."""
    kind, pieces = tiles
    if kind == "copy":
        return tiles
    x0, y0, x1, y1 = core
    out = []
    for *key, x, y, samples in pieces:
        ya, yb = max(y, y0), min(y + samples.shape[1], y1)
        xa, xb = max(x, x0), min(x + samples.shape[2], x1)
        if ya < yb and xa < xb:
            out.append((*key, xa, ya, samples[:, ya - y:yb - y, xa - x:xb - x].copy()))
    return (kind, out)


def _join(crops, width, height, colours, core, dtype, ndim, range_, plan):
    own = crops[0]
    if own[0] == "copy":
        return own[1]
    pieces = [piece for crop in crops for piece in crop[1]]
    like = np.empty((0,) * ndim, dtype)
    if own[0] == "fused":  # the clipping bias is undone in each tile's estimates
        after = ("none",) if plan["after"][0] == "clip" else plan["after"]
        return _pyrclean._join_fused(pieces, width, height, colours, core, like, range_, after)
    return _pyrclean._join_tiles(pieces, width, height, colours, core, like, range_, plan["after"])


def _fused_risk(block, x, y, width, height, core, range_, plan, method, chroma, threads, tile):
    if plan["tiles"] is None:
        return None
    return _pyrclean._fused_risk(_native(block), x, y, width, height, range_, plan["tiles"], plan["clip"],
                                 method, chroma, threads, plan["camera"], tile)


def _fused_weight(risks):
    if any(r is None for r in risks):
        return None
    return _pyrclean._fused_weight([r[0] for r in risks])


def _fused_chunk_tiles(block, x, y, width, height, core, range_, plan, method, chroma, threads, weight,
                       risks):
    block = _native(block)
    if plan["tiles"] is None:
        return _chunk_tiles(block, x, y, width, height, core, range_, plan, method, chroma, threads)
    return ("fused", _pyrclean._fused_tiles(block, x, y, width, height, core, range_, plan["tiles"], plan["clip"],
                                            method, chroma, threads, plan["camera"], weight,
                                            [r[1] for r in risks]))


def _tiled(array, sigma, method, noise, strength, chroma, threads, data_range, sample_chunks, a, b,
           clip_correction):
    import dask
    import dask.array as da

    grid = _Grid(array, data_range)
    integer = array.dtype.kind == "u"
    stats = None
    camera = None
    if a is not None:
        model = _on_scale({"model": "poisson-gaussian", "a": a, "b": b}, grid.range)
    elif sigma is None and sample_chunks is None and _camera_applies(grid, noise):
        camera, stats = _camera_estimate(grid)
        estimate = dask.delayed(_fallback_model)(camera, stats, grid.width, grid.height, grid.colours)
        model = dask.delayed(lambda m: None if m is None else _on_scale(_in_view_units(m, grid.range), grid.range))(estimate)
    elif sigma is None and sample_chunks is None:
        estimate, stats = _exact_model(grid, noise)
        # The library reports the estimate in the image's units and takes it back.
        model = dask.delayed(lambda m: _on_scale(_in_view_units(m, grid.range), grid.range))(estimate)
    else:
        if sigma is None:
            sigma = estimate_noise(array, data_range, sample_chunks, noise="gaussian")["sigma"]
        model = _on_scale({"model": "gaussian", "sigma": float(sigma)}, grid.range)
    if stats is None:
        stats = [dask.delayed(_statistics)(grid.blocks[key], *grid.geometry(key), 0) for key in grid.each()]
    fused = method in _pyrclean.fused_methods
    plan = dask.delayed(_plan)(model, stats, integer, strength, clip_correction, camera, fused)
    # The clipping sums of every chunk, in blocks of the grid's cores.
    block = int(_pyrclean.clip_sum_block)
    sums = [(tuple(v // block for v in grid.core[key][1::-1]),
             dask.delayed(_clip_sums)(grid.blocks[key], *grid.geometry(key), plan)) for key in grid.each()]
    grid_blocks = (-(-grid.height // block), -(-grid.width // block))
    samples = float(grid.width * grid.height * grid.colours)
    plan = dask.delayed(_plan_with_sums)(plan, [s for _, s in sums], [p for p, _ in sums], grid_blocks, samples)
    if fused:
        # The weight: each risk tile's sums from the chunk that holds its core, added in tile order.
        owner = {}
        for key in grid.each():
            x0, y0, x1, y1 = grid.core[key]
            owner.update({(x, y): key for x in range(x0, x1, pyrclean.tile_core)
                          for y in range(y0, y1, pyrclean.tile_core)})
        risk = [(owner[x, y], tile) for tile, x, y in _pyrclean._fused_risk_tiles(grid.width, grid.height)]
        risks = [dask.delayed(_fused_risk)(grid.blocks[key], *grid.geometry(key), plan, method, float(chroma),
                                           int(threads), tile) for key, tile in risk]
        weight = dask.delayed(_fused_weight)(risks)
        # A chunk's risk tiles are blended from the estimates their risk task made.
        tiles = {key: dask.delayed(_fused_chunk_tiles)(grid.blocks[key], *grid.geometry(key), plan, method,
                                                       float(chroma), int(threads), weight,
                                                       [r for (k, _), r in zip(risk, risks) if k == key])
                 for key in grid.each()}
    else:
        tiles = {key: dask.delayed(_chunk_tiles)(grid.blocks[key], *grid.geometry(key), plan, method,
                                                 float(chroma), int(threads)) for key in grid.each()}
    rows = []
    for i in range(grid.shape[0]):
        row = []
        for j in range(grid.shape[1]):
            core = grid.core[i, j]
            near = [(i, j)] + [(i + di, j + dj) for di in (-1, 0, 1) for dj in (-1, 0, 1)
                               if (di or dj) and (i + di, j + dj) in tiles]
            crops = [dask.delayed(_crop)(tiles[n], core) for n in near]
            shape = (core[3] - core[1], core[2] - core[0]) + ((grid.colours,) if array.ndim == 3 else ())
            joined = dask.delayed(_join)(crops, grid.width, grid.height, grid.colours, core,
                                         array.dtype, array.ndim, grid.range, plan)
            row.append(da.from_delayed(joined, shape, dtype=array.dtype))
        rows.append(da.concatenate(row, axis=1))
    out = da.concatenate(rows, axis=0)
    if array.ndim == 3 and grid.colours < array.shape[2]:  # alpha, copied through
        out = da.concatenate([out, grid.array[..., grid.colours:]], axis=2)
    return out


def _plan_with_sums(plan, sums, positions, grid_blocks, samples):
    if plan["clip"] is None:
        return plan
    return _with_clip_sigma(plan, list(zip(positions, sums)), grid_blocks, samples)
