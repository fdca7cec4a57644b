"""The pyrclean module on NumPy arrays: agreement with pyrdenoise on the same PNG samples under
both noise models, the dtypes and their units, the noise estimate and its warnings, shapes and
memory orders, alpha, errors, and the GIL."""

import doctest
import os
import subprocess
import sys
import tempfile
import threading
import unittest
import warnings

import numpy as np

import pyrclean

try:
    import cv2
except ImportError:  # tests/deps installs it; without it only the PNG comparisons are skipped
    cv2 = None

PYRDENOISE = os.environ.get("PYRDENOISE_EXE", "pyrdenoise")


def noisy(shape, sigma, seed=1, top=255.0):
    """A smooth ramp with edges plus Gaussian noise, rounded and clipped like a stored image."""
    rows, cols = shape[:2]
    y, x = np.mgrid[0:rows, 0:cols]
    base = 0.25 * top + 0.5 * top * ((x // 16 + y // 16) % 2) + 0.1 * top * np.sin(x / 7.0)
    if len(shape) == 3:
        base = np.stack([base * (0.6 + 0.2 * c) for c in range(shape[2])], axis=2)
    rng = np.random.default_rng(seed)
    return np.clip(np.round(base + rng.normal(0.0, sigma, base.shape)), 0, top)


def photon_ramp(shape):
    """A grey ramp from 10 to 245 across the columns."""
    return np.broadcast_to(10.0 + 235.0 * np.arange(shape[1]) / (shape[1] - 1), shape)


def photon_noisy(shape, a, b, seed=1):
    """`photon_ramp` under Poisson-Gaussian noise of variance a * x + b, rounded and clipped to
    0-255."""
    clean = photon_ramp(shape)
    rng = np.random.default_rng(seed)
    counts = rng.poisson(clean / a) * a + rng.normal(0.0, np.sqrt(b), clean.shape)
    return np.clip(np.round(counts), 0, 255).astype(np.uint8)


def to_png_order(image):
    """RGB(A) channel order to OpenCV's BGR(A), and back (the same swap)."""
    if image.ndim == 3 and image.shape[2] >= 3:
        return image[:, :, [2, 1, 0] + list(range(3, image.shape[2]))]
    return image


@unittest.skipIf(cv2 is None, "needs OpenCV's Python module (python3-opencv) to write and read PNGs")
@unittest.skipIf(cv2 is None, "needs OpenCV's Python module (python3-opencv) to write and read PNGs")
class AgreesWithPyrdenoise(unittest.TestCase):
    """The integer dtypes use pyrdenoise's own sample conversions and noise models: an array
    gives, bit for bit, the PNG samples pyrdenoise writes for the same samples stored as a PNG
    with the same options."""

    def run_pyrdenoise(self, image, *options):
        with tempfile.TemporaryDirectory() as folder:
            source, result = os.path.join(folder, "in.png"), os.path.join(folder, "out.png")
            self.assertTrue(cv2.imwrite(source, to_png_order(image)))
            run = subprocess.run([PYRDENOISE, *options, source, result], capture_output=True,
                                 text=True, check=True)
            return to_png_order(cv2.imread(result, cv2.IMREAD_UNCHANGED)), run.stderr

    def test_same_samples(self):
        photons = photon_noisy((80, 96), 2.0, 25.0)
        cases = [  # name, image, method, pyrdenoise's options, the module's keywords
            ("grey uint8", noisy((70, 90), 20).astype(np.uint8), "map", ["-s", "20"], {"sigma": 20}),
            ("RGB uint8", noisy((64, 72, 3), 15).astype(np.uint8), "posterior", ["-s", "20"],
             {"sigma": 20}),
            ("RGBA uint16", noisy((48, 66, 4), 15 * 257, top=65535.0).astype(np.uint16), "best",
             ["-s", "20"], {"sigma": 20 * 257}),
            ("grey uint16 unclipped", noisy((50, 40), 9 * 257, top=65535.0).astype(np.uint16), "map",
             ["-s", "20", "--no-clip-correction"], {"sigma": 20 * 257, "clip_correction": False}),
            ("RGB uint8 on 2 x 3 tiles", noisy((330, 700, 3), 20).astype(np.uint8), "fast",
             ["-s", "20"], {"sigma": 20}),
            ("poisson-gaussian given", photons, "best", ["--noise", "poisson-gaussian:2,25"],
             {"noise": "poisson-gaussian", "a": 2, "b": 25}),
            ("poisson-gaussian estimated", photons, "map", ["--noise", "poisson-gaussian"],
             {"noise": "poisson-gaussian"}),
        ]
        for name, image, method, options, kwargs in cases:
            with self.subTest(name):
                expected, _ = self.run_pyrdenoise(image, "-q", "-e", method, *options)
                got = pyrclean.denoise(image, method=method, **kwargs)
                self.assertEqual(got.dtype, image.dtype)
                np.testing.assert_array_equal(got, expected)

    def test_estimate_is_pyrdenoise_estimate(self):
        # The default (the camera-noise estimate, on the tile grid with best) and the plain one.
        image = noisy((96, 120, 3), 12, seed=2).astype(np.uint8)
        for method, noise, options in (("best", "auto", []), ("map", "gaussian", ["--noise", "gaussian"])):
            with self.subTest(noise):
                expected, stderr = self.run_pyrdenoise(image, "-e", method, *options)
                estimate = pyrclean.estimate_noise(image, noise=noise)
                self.assertEqual(estimate["model"], "camera" if noise == "auto" else "gaussian")
                self.assertIn("estimated noise sigma %.2f" % estimate["sigma"], stderr)
                np.testing.assert_array_equal(pyrclean.denoise(image, method=method, noise=noise), expected)
                # The estimate given back is the estimated run.
                np.testing.assert_array_equal(pyrclean.denoise(image, method=method, noise=estimate), expected)


CAMERA_KEYS = ["model", "sigma", "stabilised", "sigmas", "scales", "curve", "chroma_subsampled"]


class NoiseModels(unittest.TestCase):
    """The estimate of each model in the image's units, the automatic choice, and the warnings."""

    def test_estimates(self):
        photons = photon_noisy((192, 192), 2.0, 25.0)
        grey = noisy((128, 160), 10).astype(np.uint8)
        cases = [  # name, image, noise, data_range, model, figures expected (within 25 %)
            ("gaussian", grey, "gaussian", None, "gaussian", {"sigma": 10.0}),
            ("auto on gaussian noise", grey, "auto", None, "camera", {"sigma": 10.0}),
            ("poisson-gaussian", photons, "poisson-gaussian", None, "poisson-gaussian",
             {"a": 2.0, "b": 25.0}),
            # Noise that rises with brightness: the camera estimate, stabilised, its RMS over the
            # samples (variance 2 x + 25 on the ramp from 10 to 245: RMS 16.7).
            ("auto on photon noise", photons, "auto", None, "camera", {"sigma": 16.7, "stabilised": True}),
            ("poisson-gaussian in uint16", photons.astype(np.uint16) * 257, "poisson-gaussian", None,
             "poisson-gaussian", {"a": 2.0 * 257, "b": 25.0 * 257 ** 2}),
            ("poisson-gaussian in 0-1 floats", photons / 255.0, "poisson-gaussian", None,
             "poisson-gaussian", {"a": 2.0 / 255, "b": 25.0 / 255 ** 2}),
        ]
        for name, image, noise, data_range, model, figures in cases:
            with self.subTest(name):
                estimate = pyrclean.estimate_noise(image, data_range=data_range, noise=noise)
                keys = CAMERA_KEYS if model == "camera" else ["model", *figures]
                self.assertEqual(sorted(estimate), sorted(keys))
                self.assertEqual(estimate["model"], model)
                for key, value in figures.items():
                    if isinstance(value, bool):
                        self.assertEqual(estimate[key], value, msg=key)
                    else:
                        self.assertAlmostEqual(estimate[key] / value, 1.0, delta=0.25, msg=key)

    def test_model_figures_scale_with_the_units(self):
        photons = photon_noisy((64, 80), 2.0, 25.0)
        eight = pyrclean.denoise(photons, method="map", noise="poisson-gaussian", a=2, b=25)
        sixteen = pyrclean.denoise(photons.astype(np.uint16) * 257, method="map",
                                   noise="poisson-gaussian", a=2 * 257, b=25 * 257 ** 2)
        self.assertLessEqual(np.abs(sixteen / 257.0 - eight).max(), 0.5 + 1e-6)
        clean = photon_ramp(photons.shape)
        self.assertLess(np.abs(eight - clean).mean(), np.abs(photons - clean).mean() / 4)

    def test_clip_correction_follows_the_samples(self):
        dark = noisy((64, 64), 25) * 0.3
        eight = np.round(dark).astype(np.uint8)
        corrected = pyrclean.denoise(eight, sigma=25, method="map")
        self.assertFalse(np.array_equal(corrected, pyrclean.denoise(eight, sigma=25, method="map",
                                                                    clip_correction=False)))
        # The same samples as floats of 0-1 are clipped data too, corrected as the uint8 array is.
        floats = eight / 255.0
        self.assertLessEqual(np.abs(pyrclean.denoise(floats, sigma=25 / 255, method="map") * 255.0
                                    - corrected).max(), 0.5 + 1e-6)
        # One sample beyond data_range: high dynamic range data, which no correction clamps.
        floats[0, 0] = 1.5
        np.testing.assert_array_equal(pyrclean.denoise(floats, sigma=25 / 255, method="map"),
                                      pyrclean.denoise(floats, sigma=25 / 255, method="map",
                                                       clip_correction=False))

    def test_warnings(self):
        photons = photon_noisy((64, 64), 2.0, 25.0)
        cases = [  # name, call, warning text part
            ("a constant image", lambda: pyrclean.estimate_noise(np.full((64, 64), 9, np.uint8)),
             "quantisation"),
            ("a small image", lambda: pyrclean.denoise(photons[:24, :24], method="map"), "too small"),
            ("no trend", lambda: pyrclean.estimate_noise(np.full((96, 96), 0.5) + np.random.default_rng(
                3).normal(0, 0.05, (96, 96)), noise="poisson-gaussian"), "brightness"),
        ]
        for name, call, text in cases:
            with self.subTest(name):
                with self.assertWarns(pyrclean.NoiseWarning) as caught:
                    call()
                self.assertIn(text, str(caught.warning))
                self.assertTrue(issubclass(pyrclean.NoiseWarning, RuntimeWarning))
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            pyrclean.denoise(photons[:24, :24], sigma=5, method="map")


class Units(unittest.TestCase):
    """sigma and the samples are in the image's own units; the result keeps dtype and shape."""

    def test_dtypes_agree(self):
        base = noisy((64, 64), 20)
        # float32 samples on the 0-255 scale are the library's own: its result unrounded.
        exact = pyrclean.denoise(base.astype(np.float32), sigma=20.0, method="map", data_range=255,
                                 clip_correction=False)
        sigma = pyrclean.estimate_noise(base.astype(np.uint8))["sigma"]
        cases = [  # dtype, scale of the samples, data_range
            (np.uint8, 1.0, None),
            (np.uint16, 257.0, None),
            (np.float32, 1.0 / 255.0, None),
            (np.float64, 1.0 / 255.0, None),
            (np.uint16, 16.0, 4080.0),
        ]
        for dtype, scale, data_range in cases:
            with self.subTest(dtype=dtype.__name__, data_range=data_range):
                image = (base * scale).astype(dtype)
                out = pyrclean.denoise(image, sigma=20.0 * scale, method="map", data_range=data_range,
                                       clip_correction=False)
                self.assertEqual((out.dtype, out.shape), (np.dtype(dtype), image.shape))
                levels = out.astype(np.float64) / scale
                # The same denoising up to the rounding of each dtype's samples.
                rounding = 0.5 / scale if np.issubdtype(dtype, np.integer) else 0.0
                self.assertLessEqual(np.abs(levels - exact).max(), rounding + 1e-3)
                self.assertAlmostEqual(pyrclean.estimate_noise(image, data_range=data_range)["sigma"] / scale,
                                       sigma, places=3)

    def test_floats_are_not_clipped_integers_are(self):
        image = noisy((48, 48), 30) / 255.0
        out = pyrclean.denoise(image, sigma=30 / 255.0, method="map")
        self.assertEqual(out.dtype, np.float64)
        self.assertTrue(np.isfinite(out).all())
        self.assertLess(np.abs(out - noisy((48, 48), 0) / 255.0).mean(),
                        np.abs(image - noisy((48, 48), 0) / 255.0).mean() / 2)
        saturated = np.where(noisy((48, 48), 30) > 128, 255, 0).astype(np.uint8)
        self.assertEqual(pyrclean.denoise(saturated, sigma=40, method="map").dtype, np.uint8)

    def test_strength_scales_sigma_and_estimate_is_the_default(self):
        image = noisy((64, 48), 10).astype(np.uint8)
        np.testing.assert_array_equal(pyrclean.denoise(image, sigma=10.0, strength=2.0, method="map"),
                                      pyrclean.denoise(image, sigma=20.0, method="map"))
        sigma = pyrclean.estimate_noise(image)["sigma"]
        self.assertLessEqual(np.abs(pyrclean.denoise(image, method="map").astype(int)
                                    - pyrclean.denoise(image, sigma=sigma, method="map")).max(), 1)

    def test_constant_image_comes_back_unchanged(self):
        image = np.full((20, 30, 3), 77, np.uint8)
        with self.assertWarns(pyrclean.NoiseWarning):
            self.assertEqual(pyrclean.estimate_noise(image)["sigma"], 0.0)
        with self.assertWarns(pyrclean.NoiseWarning):
            np.testing.assert_array_equal(pyrclean.denoise(image), image)


class Shapes(unittest.TestCase):
    def test_layouts_and_alpha(self):
        rgba = noisy((40, 56, 4), 12).astype(np.uint8)
        rgba[:, :, 3] = np.arange(56, dtype=np.uint8)[None, :] * 4
        keep = rgba.copy()
        reference = pyrclean.denoise(rgba, sigma=12, method="map")
        np.testing.assert_array_equal(rgba, keep)  # the input is not written
        np.testing.assert_array_equal(reference[:, :, 3], rgba[:, :, 3])  # alpha bit for bit
        np.testing.assert_array_equal(reference[:, :, :3],
                                      pyrclean.denoise(rgba[:, :, :3], sigma=12, method="map"))
        views = {
            "Fortran order": np.asfortranarray(rgba),
            "strided view": np.repeat(rgba, 2, axis=1)[:, ::2],
            "channels first, transposed": np.ascontiguousarray(rgba.transpose(2, 0, 1)).transpose(1, 2, 0),
            "negative strides": np.ascontiguousarray(rgba[::-1, ::-1])[::-1, ::-1],
        }
        for name, view in views.items():
            with self.subTest(name):
                out = pyrclean.denoise(view, sigma=12, method="map")
                self.assertTrue(out.flags.c_contiguous)
                np.testing.assert_array_equal(out, reference)
        wide = rgba.astype(np.uint16) * 257
        unaligned = np.frombuffer(b"\0" + wide.tobytes(), np.uint16, offset=1).reshape(wide.shape)
        self.assertFalse(unaligned.flags.aligned)
        np.testing.assert_array_equal(pyrclean.denoise(unaligned, sigma=12 * 257, method="map"),
                                      pyrclean.denoise(wide, sigma=12 * 257, method="map"))
        grey = rgba[:, :, 0]
        grey_alpha = rgba[:, :, [0, 3]]
        out = pyrclean.denoise(grey_alpha, sigma=12, method="map")
        np.testing.assert_array_equal(out[:, :, 1], rgba[:, :, 3])
        np.testing.assert_array_equal(out[:, :, 0], pyrclean.denoise(grey, sigma=12, method="map"))
        np.testing.assert_array_equal(pyrclean.denoise(grey[:, :, None], sigma=12, method="map")[:, :, 0],
                                      pyrclean.denoise(grey, sigma=12, method="map"))

    def test_either_byte_order(self):
        # Arrays in the other byte order (a big-endian file read by NumPy) were refused as if of
        # another dtype; they give the native array's result, in the native byte order.
        image = noisy((40, 48, 3), 12)
        for dtype, scale in ((np.uint16, 257.0), (np.float32, 1 / 255.0), (np.float64, 1 / 255.0)):
            native = (image * scale).astype(dtype)
            swapped = native.astype(np.dtype(dtype).newbyteorder())
            with self.subTest(str(swapped.dtype)):
                self.assertFalse(swapped.dtype.isnative)
                np.testing.assert_array_equal(swapped, native)
                self.assertEqual(pyrclean.estimate_noise(swapped), pyrclean.estimate_noise(native))
                got = pyrclean.denoise(swapped, sigma=12 * scale, method="map")
                self.assertEqual(got.dtype, np.dtype(dtype))
                np.testing.assert_array_equal(got, pyrclean.denoise(native, sigma=12 * scale, method="map"))
                with warnings.catch_warnings():
                    warnings.simplefilter("ignore", pyrclean.NoiseWarning)
                    np.testing.assert_array_equal(pyrclean.denoise(swapped[:, ::-1]),
                                                  pyrclean.denoise(native[:, ::-1]))

    def test_thread_count_does_not_change_the_result(self):
        image = noisy((64, 80, 3), 20).astype(np.uint8)
        np.testing.assert_array_equal(pyrclean.denoise(image, sigma=20, threads=1),
                                      pyrclean.denoise(image, sigma=20, threads=3))


class Errors(unittest.TestCase):
    def test_refusals(self):
        good = noisy((16, 16), 5).astype(np.uint8)
        nan = good.astype(np.float32)
        nan[3, 4] = np.nan
        cases = [  # image, keyword arguments, exception, message part
            (good.astype(np.int32), {}, TypeError, "dtype must be uint8, uint16, float32 or float64, not int32"),
            (np.zeros((4, 4, 4, 1), np.uint8), {}, ValueError, "2-D (rows, columns) or 3-D"),
            (np.zeros((4, 4, 5), np.uint8), {}, ValueError, "1 to 4 channels"),
            (np.zeros((0, 8), np.uint8), {"sigma": 5}, ValueError, "image is empty"),
            (np.zeros((1, 8), np.uint8), {}, ValueError, "smaller than 2 x 2 pixels; give sigma"),
            (nan, {"sigma": 5}, ValueError, "must be finite"),
            (good, {"sigma": -1.0}, ValueError, "sigma must be a finite number above 0 and at most "
             "1000000.0 in the image's units (1000000 on the 0-255 scale), not -1.0"),
            (good, {"sigma": float("inf")}, ValueError, "not inf"),
            # pyrdenoise's bound, in the image's units: 1e300 gave a black image, 1e9 two levels
            (good, {"sigma": 1e300}, ValueError, "at most 1000000.0 in the image's units"),
            (good, {"sigma": 1000001.0}, ValueError, "at most 1000000.0 in the image's units"),
            (good.astype(np.uint16), {"sigma": 2.6e8}, ValueError, "at most 257000000.0 in the image's units"),
            (good.astype(np.float32), {"sigma": 1e4}, ValueError, "at most 3921.5686274509803 in"),
            (good, {"sigma": 5, "strength": 101.0}, ValueError,
             "strength must be a finite number above 0 and at most 100, not 101.0"),
            # finite samples the arithmetic cannot hold gave all-NaN results
            (np.full((16, 16), 1e20, np.float32), {"sigma": 0.1}, ValueError,
             "image samples must be at most 3.92157e+12 in magnitude (1e+15 on the 0-255 scale"),
            (np.full((16, 16), -1e300), {}, ValueError, "not -1e+300; scale the image down"),
            (np.full((16, 16), 1e13, np.float32), {"sigma": 0.1, "data_range": 1e-3}, ValueError,
             "at most 3.92157e+09 in magnitude"),
            (good, {"method": "mean"}, ValueError, "method must be best, fast, posterior or map, not 'mean'"),
            (good, {"noise": "laplace"}, ValueError,
             "noise must be auto, gaussian or poisson-gaussian, not 'laplace'"),
            (good, {"noise": "poisson-gaussian", "sigma": 5}, ValueError, "give a and b for"),
            (good, {"noise": "gaussian", "a": 1, "b": 1}, ValueError, "give sigma for noise='gaussian'"),
            (good, {"noise": "auto", "sigma": 5, "a": 1, "b": 1}, ValueError, "not both"),
            (good, {"noise": "poisson-gaussian", "a": 1}, ValueError, "give both a and b, or neither"),
            (good, {"noise": "poisson-gaussian", "a": 0, "b": 1}, ValueError, "a must be from 1e-06"),
            (good, {"noise": "poisson-gaussian", "a": 1, "b": float("nan")}, ValueError, "b must be from 0"),
            (good, {"noise": "poisson-gaussian", "a": 1, "b": 1, "strength": 1e-10}, ValueError,
             "takes the noise model out of its range"),
            (good, {"strength": 0.0}, ValueError, "strength must be a finite number above 0"),
            (good, {"threads": 5000}, ValueError,
             "threads must be a whole number from 1 to 4096 or 0 (the OpenMP runtime's default), not 5000"),
            (good, {"threads": 2.0}, TypeError, "integer"),
            (good, {"chroma": float("nan")}, ValueError, "chroma must be a finite number above 0 and at most 100, not nan"),
            (np.zeros((8, 8, 3), np.uint8), {"channel_axis": 3}, ValueError, "channel_axis must be from -3 to 2"),
            (good, {"channel_axis": -1}, ValueError, "this image is 2-D"),
            (good, {"data_range": 0}, ValueError, "data_range must be a finite number above 0"),
            (np.broadcast_to(good[:1, :1], (50000, 50000)), {"sigma": 5}, ValueError,
             "more than 2147483647 samples"),
            (np.broadcast_to(good[:1, :1], (40000, 40000)), {"sigma": 5, "method": "map"},
             MemoryError, "too large for the memory left"),
        ]
        for image, kwargs, exception, message in cases:
            with self.subTest(message):
                with self.assertRaises(exception) as caught:
                    pyrclean.denoise(image, **kwargs)
                self.assertIn(message, str(caught.exception))
        estimate_cases = [  # image, exception, message part
            (np.zeros((1, 1), np.float32), ValueError, "smaller than 2 x 2 pixels"),
            (np.full((16, 16), 1e20, np.float32), ValueError, "image samples must be at most 3.92157e+12"),
            # a view of 2^62 samples once leaked "cannot create std::vector larger than max_size()"
            (np.broadcast_to(good[:1, :1], (2 ** 31, 2 ** 31)), ValueError, "more than 2147483647 samples"),
            (np.broadcast_to(good[:1, :1], (46000, 46000)), MemoryError,
             "image is too large for the memory left: estimating its noise needs about"),
        ]
        for image, exception, message in estimate_cases:
            with self.subTest("estimate_noise: " + message):
                with self.assertRaises(exception) as caught:
                    pyrclean.estimate_noise(image)
                self.assertIn(message, str(caught.exception))


class Threads(unittest.TestCase):
    def test_gil_is_released_and_concurrent_calls_agree(self):
        # Large enough that the call lasts long enough for this thread to be scheduled inside it,
        # even on a loaded machine.
        image = noisy((512, 512), 20).astype(np.uint8)
        alone = pyrclean.denoise(image, sigma=20, method="map")
        results = [None, None]
        entered = threading.Event()

        def call(i):
            entered.set()
            results[i] = pyrclean.denoise(image, sigma=20, method="map")

        # With no forced switch between threads, this thread gets the GIL back before the
        # worker's call returns only if the call releases it.
        interval = sys.getswitchinterval()
        sys.setswitchinterval(1000.0)
        try:
            first = threading.Thread(target=call, args=(0,))
            first.start()
            entered.wait()
            inside = results[0] is None
            second = threading.Thread(target=call, args=(1,))
            second.start()
            first.join()
            second.join()
        finally:
            sys.setswitchinterval(interval)
        self.assertTrue(inside, "the call held the GIL until it returned")
        for result in results:
            np.testing.assert_array_equal(result, alone)


def load_tests(loader, tests, ignore):
    tests.addTests(doctest.DocTestSuite(pyrclean))
    return tests


if __name__ == "__main__":
    unittest.main()
