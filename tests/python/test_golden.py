"""pyrclean.denoise with its defaults and with method='fast' on the noisy bundled images
(tests/golden/IMAGE-noisy.png, uint8 arrays) against pyrdenoise's kept outputs for the same files (tests/golden/update): the
sigma given and estimated, grey and colour. The same tolerance as the programs' golden test: FFTW
picks its vector kernels by processor, so at most one level of difference on at most 0.1 % of the
samples is accepted; on the machine that made the files the results are identical."""

import os
import unittest

import numpy as np

import pyrclean

try:
    import cv2
except ImportError:  # tests/deps installs it
    cv2 = None

GOLDEN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "golden")


def read_png(name):
    """The samples of a golden PNG, colour in RGB order."""
    image = cv2.imread(os.path.join(GOLDEN, name), cv2.IMREAD_UNCHANGED)
    if image is None:
        raise FileNotFoundError(name)
    return image[:, :, ::-1] if image.ndim == 3 else image


@unittest.skipIf(cv2 is None, "needs OpenCV's Python module (python3-opencv) to read PNGs")
class DefaultsMatchTheReference(unittest.TestCase):
    def test_bundled_images(self):
        # fast on all three; the default (best) where its files are kept.
        runs = [(name, "fast", suffix) for name in ("camera", "chelsea", "coins")
                for suffix in ("sigma25", "estimated")]
        runs += [(name, None, suffix) for name in ("chelsea", "coins") for suffix in ("sigma25", "estimated")]
        for name, method, suffix in runs:
            image = read_png(name + "-noisy.png")
            options = {"sigma": 25} if suffix == "sigma25" else {}
            if method:
                options["method"] = method
            with self.subTest(image=name, method=method, sigma=suffix):
                got = pyrclean.denoise(image, **options)
                want = read_png("%s-%s-%s.png" % (name, method or "best", suffix))
                self.assertEqual((got.dtype, got.shape), (np.dtype(np.uint8), want.shape))
                difference = np.abs(got.astype(int) - want.astype(int))
                self.assertLessEqual(difference.max(), 1)
                self.assertLessEqual(np.count_nonzero(difference), 0.001 * difference.size)


if __name__ == "__main__":
    unittest.main()
