"""pyrclean.dask on a dask.distributed cluster of two worker processes, against the in-memory
call on the same image: the same result for its tiled methods, best (the fused method, whose
weight comes from risk tiles spread over the chunks) and fast (noise estimated or given, the
camera-noise estimate included, clipped 8- and 16-bit samples, float, colour, alpha, several
chunkings), a close one for the whole-image methods and the same for one chunk, the chunks on
the tile grid, the estimate, and arguments refused before any task runs."""

import doctest
import unittest
import warnings

import dask.array as da
import numpy as np
from distributed import Client, LocalCluster

import pyrclean
import pyrclean.dask

from test_denoise import noisy, photon_noisy


def clipped(shape, sigma, top):
    """Stripes near black and near white with Gaussian noise, rounded and clipped at 0 and top."""
    rows, cols = shape[:2]
    x = np.arange(cols)[None, :] * np.ones((rows, 1))
    base = np.where((x // 200) % 2 == 0, 0.02 * top, 0.97 * top)
    if len(shape) == 3:
        base = base[..., None] * np.ones(shape[2])
    rng = np.random.default_rng(3)
    return np.clip(np.round(base + rng.normal(0.0, sigma * top / 255.0, shape)), 0, top)


def photon_colour(shape):
    """Three `photon_noisy` ramps of their own noise as a colour image: noise that grows with
    brightness, which the camera-noise estimate stabilises."""
    return np.stack([photon_noisy(shape, 2.0, 25.0, seed=s) for s in (1, 2, 3)], axis=2)


def dark_waves(shape):
    """Waves around 60 with Gaussian noise of 25, clipped at 0: grey camera noise without a
    brightness trend, under the clipping correction."""
    rng = np.random.default_rng(5)
    base = 60 + 40 * np.sin(np.arange(shape[1])[None, :] / 30.0)
    return np.clip(np.round(base + rng.normal(0.0, 25.0, shape)), 0, 255).astype(np.uint8)


def soft_noise(shape):
    """`noisy`'s pattern with colour noise whose finest scale is partly smoothed away: camera
    noise the estimate finds not white (best then fuses at the luminance's level in every
    channel), mild enough for the run's residual check to keep the result."""
    white = np.random.default_rng(7).normal(0.0, 25.0, shape)
    blurred = (white + np.roll(white, 1, 0) + np.roll(white, 1, 1) + np.roll(np.roll(white, 1, 0), 1, 1)) / 2
    return np.clip(np.round(noisy(shape, 0.0) + 0.7 * white + 0.3 * blurred), 0, 255).astype(np.uint8)


def psnr(a, b, peak):
    return 10 * np.log10(peak ** 2 / np.mean((np.asarray(a, float) - np.asarray(b, float)) ** 2))


class OnACluster(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.cluster = LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                   host="127.0.0.1", dashboard_address=":0")
        cls.client = Client(cls.cluster)

    @classmethod
    def tearDownClass(cls):
        cls.client.close()
        cls.cluster.close()

    def test_tiled_methods_give_the_in_memory_result(self):
        core = pyrclean.tile_core
        cases = [  # image, chunks, options
            # Clipped 8-bit samples with the noise estimated: the defaults.
            (clipped((3 * core + 20, 2 * core + 50), 20, 255).astype(np.uint8), 336, {}),
            (clipped((3 * core + 20, 2 * core + 50), 20, 255).astype(np.uint8), 700, {"sigma": 20.0}),
            (clipped((2 * core + 90, 2 * core + 20, 3), 20, 65535).astype(np.uint16), 500,
             {"strength": 1.3}),
            (noisy((2 * core + 90, 2 * core + 20, 4), 25).astype(np.uint8), (336, 1000, 4), {}),
            # Floats: clipped at 0 and 1 (corrected as 8-bit samples), and beyond the range.
            (clipped((2 * core + 90, 2 * core + 20), 20, 255).astype(np.float32) / 255, 400, {}),
            (noisy((330, 4 * core + 20, 3), 15).astype(np.float32) / 255 + 0.01, (200, 500, 1),
             {"sigma": 15.0 / 255}),
            (photon_noisy((330, 4 * core + 20), 2.0, 25.0), 300,
             {"noise": "poisson-gaussian", "a": 2.0, "b": 25.0}),
            # Noise that grows with brightness, estimated: the automatic choice and the fit.
            (photon_noisy((2 * core + 60, 2 * core + 20), 2.0, 25.0), 336, {}),
            (photon_noisy((2 * core + 60, 2 * core + 20), 2.0, 25.0), 500, {"noise": "poisson-gaussian"}),
            # The camera-noise estimate (the default on 64 x 64 pixels and more), at two
            # chunkings each: stabilised colour, RGBA (alpha through), clipped grey.
            (photon_colour((2 * core + 60, 2 * core + 20)), (336, 336, 3), {}),
            (photon_colour((2 * core + 60, 2 * core + 20)), (672, 336, 3), {}),
            (noisy((2 * core + 90, 2 * core + 20, 4), 25).astype(np.uint8), (672, 336, 4), {}),
            (dark_waves((2 * core + 30, 3 * core + 10)), 336, {}),
            (dark_waves((2 * core + 30, 3 * core + 10)), (336, 672), {}),
            (soft_noise((2 * core + 60, 2 * core + 20, 3)), (336, 336, 3), {}),
        ]
        self.assertEqual(pyrclean.tiled_methods, ("best", "fast"))
        # best on the cases that take each of its paths: clipped grey estimated and given, clipped
        # 16-bit colour with a strength, float colour beyond the range, Poisson-Gaussian, the
        # stabilised camera estimate, clipped grey camera noise and colour camera noise that is
        # not white; all chunkings but two.
        fused = (0, 1, 2, 5, 6, 9, 13, 14)
        runs = [(case, "fast") for case in cases] + [(cases[k], "best") for k in fused]
        for (image, chunks, options), method in runs:
            with self.subTest(dtype=image.dtype.name, shape=image.shape, chunks=chunks, method=method,
                              **options):
                array = da.from_array(image, chunks=chunks)
                # best is the default in both.
                chosen = {} if method == "best" else {"method": method}
                lazy = pyrclean.dask.denoise(array, threads=2, **chosen, **options)
                self.assertEqual((lazy.dtype, lazy.shape), (image.dtype, image.shape))
                self.assertGreater(lazy.npartitions, 1)
                axis = -1 if image.ndim == 3 else None
                np.testing.assert_array_equal(
                    lazy.compute(), pyrclean.denoise(image, threads=3, channel_axis=axis, **chosen, **options))
        # The clipping correction was at work in the first case (the camera estimate's fallback,
        # the plain model) and in the clipped grey waves, the Poisson-Gaussian model in the
        # estimated photon noise, the camera-noise estimate in the last six (the last one's noise
        # found not white).
        for image in (cases[0][0], cases[-2][0]):
            self.assertFalse(np.array_equal(pyrclean.denoise(image), pyrclean.denoise(image, clip_correction=False)))
        self.assertEqual(pyrclean.estimate_noise(cases[0][0])["model"], "gaussian")
        self.assertEqual(pyrclean.dask.estimate_noise(da.from_array(cases[-8][0], chunks=336),
                                                      noise="poisson-gaussian")["model"], "poisson-gaussian")
        expected = [("camera", True), ("camera", False), ("camera", False)]
        for (image, _, _), (model, stabilised) in zip(cases[-6:-1:2], expected):
            estimate = pyrclean.estimate_noise(image, channel_axis=-1 if image.ndim == 3 else None)
            self.assertEqual((estimate["model"], estimate["stabilised"]), (model, stabilised))
        with self.assertWarnsRegex(pyrclean.NoiseWarning, "finest details look removed"):
            self.assertEqual(pyrclean.estimate_noise(cases[-1][0], channel_axis=-1)["model"], "camera")

    def test_whole_image_methods_come_close(self):
        image = noisy((160, 192), 20).astype(np.uint8)
        clean = noisy(image.shape, 0)
        for method in ("posterior", "map"):
            with self.subTest(method=method):
                whole = pyrclean.denoise(image, sigma=20, method=method, threads=2,
                                         clip_correction=False)
                chunked = pyrclean.dask.denoise(da.from_array(image, chunks=96), sigma=20,
                                                method=method, threads=2, margin=32)
                self.assertEqual(chunked.chunks, ((96, 64), (96, 96)))
                chunked = chunked.compute()
                # Each chunk measures its own band statistics: close to the whole, not equal.
                self.assertGreater(psnr(chunked, whole, 255.0), 40.0)
                self.assertLess(abs(psnr(chunked, clean, 255.0) - psnr(whole, clean, 255.0)), 0.3)
                # One chunk is the in-memory call itself.
                single = pyrclean.dask.denoise(da.from_array(image, chunks=-1), sigma=20,
                                               method=method, threads=2)
                np.testing.assert_array_equal(single.compute(), whole)

    def test_sigma_is_the_in_memory_estimate_or_that_of_a_sample_of_chunks(self):
        for image in (clipped((900, 800, 3), 12, 255).astype(np.uint8),
                      noisy((700, 500), 9).astype(np.float32) / 255,
                      photon_colour((700, 500)), dark_waves((700, 500))):
            with self.subTest(shape=image.shape, dtype=image.dtype.name):
                axis = -1 if image.ndim == 3 else None
                for noise in ("auto", "gaussian", "poisson-gaussian"):
                    got = pyrclean.dask.estimate_noise(da.from_array(image, chunks=350), noise=noise)
                    with warnings.catch_warnings():  # no trend to measure: the estimate says so
                        warnings.simplefilter("ignore", pyrclean.NoiseWarning)
                        expected = pyrclean.estimate_noise(image, noise=noise, channel_axis=axis)
                    self.assertEqual(got, expected)
        image = noisy((192, 192), 12).astype(np.uint8)
        array = da.from_array(image, chunks=64)
        estimate = pyrclean.dask.estimate_noise(array, sample_chunks=9)
        self.assertAlmostEqual(estimate["sigma"], pyrclean.estimate_noise(image)["sigma"], delta=1.0)
        np.testing.assert_array_equal(
            pyrclean.dask.denoise(array, method="map", sample_chunks=9).compute(),
            pyrclean.dask.denoise(array, sigma=estimate["sigma"], method="map").compute())

    def test_chunks_follow_the_tile_grid(self):
        core, single = pyrclean.tile_core, pyrclean.tile_core + 2 * pyrclean.tile_margin
        cases = [  # length, requested chunk, chunks
            (single, 64, (single,)),
            (single + 1, 4096, (single + 1,)),
            (4 * core, core, (core,) * 4),
            (4 * core + 7, 0.4 * core, (core, core, core, core + 7)),
            (5 * core + 7, 2 * core, (2 * core, 2 * core, core + 7)),
            (9 * core, 3.4 * core, (3 * core, 3 * core, 3 * core)),
            (10 * core, 3 * core, (3 * core, 3 * core, 3 * core, core)),
        ]
        for length, chunk, expected in cases:
            with self.subTest(length=length, chunk=chunk):
                chunks = pyrclean.dask.grid_chunks(length, chunk)
                self.assertEqual(chunks, expected)
                self.assertTrue(all(c % core == 0 for c in chunks[:-1]))

    def test_bad_arguments_are_refused_at_once(self):
        array = da.from_array(noisy((64, 64), 5).astype(np.uint8), chunks=32)
        cases = [  # array, keyword arguments, exception
            (array, {"method": "mean"}, ValueError),
            (array, {"sigma": -1}, ValueError),
            (array, {"margin": -1}, ValueError),
            (array, {"noise": "poisson-gaussian", "sample_chunks": 4}, ValueError),
            (array, {"noise": "camera"}, ValueError),
            (array, {"noise": pyrclean.estimate_noise(array.compute())}, ValueError),
            (array.astype(np.int16), {}, TypeError),
            (array[None], {}, ValueError),
        ]
        for bad, kwargs, exception in cases:
            with self.subTest(**{k: str(v) for k, v in kwargs.items()}):
                with self.assertRaises(exception):
                    pyrclean.dask.denoise(bad, **kwargs)
        # Unknown chunk sizes (after boolean indexing) once gave "cannot convert float NaN to
        # integer" or a misleading message about chunks smaller than 2 x 2.
        unknown = array[array[:, 0] < 255]
        calls = [lambda: pyrclean.dask.denoise(unknown, sigma=5), lambda: pyrclean.dask.denoise(unknown),
                 lambda: pyrclean.dask.estimate_noise(unknown)]
        for call in calls:
            with self.assertRaises(ValueError) as caught:
                call()
            self.assertIn("chunk sizes must be known", str(caught.exception))
            self.assertIn("compute_chunk_sizes()", str(caught.exception))
        np.testing.assert_array_equal(pyrclean.dask.denoise(unknown.compute_chunk_sizes(), sigma=5),
                                      pyrclean.dask.denoise(array, sigma=5))


def load_tests(loader, tests, ignore):
    tests.addTests(doctest.DocTestSuite(pyrclean.dask))
    return tests


if __name__ == "__main__":
    unittest.main()
