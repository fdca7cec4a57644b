"""pyrclean.dask on a dask.distributed cluster of two worker processes, against the in-memory
call on the same image: the same result with one chunk, a close one with many, the sampled
sigma, and arguments refused before any task runs."""

import doctest
import unittest

import dask.array as da
import numpy as np
from distributed import Client, LocalCluster

import pyrclean
import pyrclean.dask

from test_denoise import noisy


def psnr(a, b, peak):
    return 10 * np.log10(peak ** 2 / np.mean((np.asarray(a, float) - np.asarray(b, float)) ** 2))


class OnACluster(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.cluster = LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                   host="127.0.0.1", dashboard_address=None)
        cls.client = Client(cls.cluster)

    @classmethod
    def tearDownClass(cls):
        cls.client.close()
        cls.cluster.close()

    def test_against_the_in_memory_call(self):
        cases = [  # image, chunks, method
            (noisy((160, 192), 20).astype(np.uint8), 96, "best"),
            (noisy((128, 144, 3), 15).astype(np.float32) / 255, (64, 72, 1), "posterior"),
        ]
        for image, chunks, method in cases:
            with self.subTest(dtype=image.dtype.name, shape=image.shape):
                sigma = 20.0 if image.dtype == np.uint8 else 15.0 / 255
                peak = 255.0 if image.dtype == np.uint8 else 1.0
                whole = pyrclean.denoise(image, sigma=sigma, method=method, threads=2)
                lazy = pyrclean.dask.denoise(da.from_array(image, chunks=chunks), sigma=sigma,
                                             method=method, threads=2, margin=32)
                self.assertEqual((lazy.dtype, lazy.shape), (image.dtype, image.shape))
                tiled = lazy.compute()
                # Each chunk measures its own band statistics: close to the whole, not equal.
                self.assertGreater(psnr(tiled, whole, peak), 40.0)
                clean = noisy(image.shape, 0) / (255.0 / peak)
                self.assertLess(abs(psnr(tiled, clean, peak) - psnr(whole, clean, peak)), 0.3)
                # One chunk is the in-memory call itself.
                single = pyrclean.dask.denoise(da.from_array(image), sigma=sigma, method=method,
                                               threads=2).compute()
                np.testing.assert_array_equal(single, whole)

    def test_sigma_is_estimated_once_from_a_sample_of_chunks(self):
        image = noisy((192, 192), 12).astype(np.uint8)
        array = da.from_array(image, chunks=64)
        estimate = pyrclean.dask.estimate_noise(array, sample_chunks=9)
        self.assertAlmostEqual(estimate["sigma"], pyrclean.estimate_noise(image)["sigma"], delta=1.0)
        np.testing.assert_array_equal(
            pyrclean.dask.denoise(array, method="map", sample_chunks=9).compute(),
            pyrclean.dask.denoise(array, sigma=estimate["sigma"], method="map").compute())

    def test_bad_arguments_are_refused_at_once(self):
        array = da.from_array(noisy((64, 64), 5).astype(np.uint8), chunks=32)
        cases = [  # array, keyword arguments, exception
            (array, {"method": "mean"}, ValueError),
            (array, {"sigma": -1}, ValueError),
            (array, {"margin": -1}, ValueError),
            (array.astype(np.int16), {}, TypeError),
            (array[None], {}, ValueError),
        ]
        for bad, kwargs, exception in cases:
            with self.subTest(**{k: str(v) for k, v in kwargs.items()}):
                with self.assertRaises(exception):
                    pyrclean.dask.denoise(bad, **kwargs)


def load_tests(loader, tests, ignore):
    tests.addTests(doctest.DocTestSuite(pyrclean.dask))
    return tests


if __name__ == "__main__":
    unittest.main()
