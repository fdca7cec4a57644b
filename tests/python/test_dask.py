"""pyrclean.dask on a dask.distributed cluster of two worker processes, against the in-memory
call on the same image: the same result for the tiled methods, a close one for the whole-image
methods and the same for one chunk, the chunks on the tile grid, the sampled sigma, and arguments refused before any task runs."""

import doctest
import unittest

import dask.array as da
import numpy as np
from distributed import Client, LocalCluster

import pyrclean
import pyrclean.dask

from test_denoise import noisy, photon_noisy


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
        cases = [  # image, chunks, noise
            (noisy((4 * core + 20, 330), 20).astype(np.uint8), 300, {"sigma": 20.0}),
            (noisy((330, 4 * core + 20, 3), 15).astype(np.float32) / 255, (200, 500, 1),
             {"sigma": 15.0 / 255}),
            (photon_noisy((330, 4 * core + 20), 2.0, 25.0), 300,
             {"noise": "poisson-gaussian", "a": 2.0, "b": 25.0}),
        ]
        self.assertEqual(pyrclean.tiled_methods, ("best",))
        for image, chunks, noise in cases:
            with self.subTest(dtype=image.dtype.name, shape=image.shape, **noise):
                lazy = pyrclean.dask.denoise(da.from_array(image, chunks=chunks), threads=2, **noise)
                self.assertEqual((lazy.dtype, lazy.shape), (image.dtype, image.shape))
                self.assertGreater(lazy.npartitions, 1)
                np.testing.assert_array_equal(
                    lazy.compute(), pyrclean.denoise(image, threads=2, clip_correction=False, **noise))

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

    def test_sigma_is_estimated_once_from_a_sample_of_chunks(self):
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
            (4 * core, core, (2 * core, 2 * core)),
            (5 * core + 7, 2 * core, (2 * core, 3 * core + 7)),
            (9 * core, 3.4 * core, (3 * core, 3 * core, 3 * core)),
            (10 * core, 3 * core, (3 * core, 3 * core, 4 * core)),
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
            (array, {"noise": "poisson-gaussian"}, ValueError),
            (array, {"noise": "auto"}, ValueError),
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
