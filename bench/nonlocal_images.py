"""Writes the test images of pyrclean_nonlocal_quality that are not in data/ into a folder.

    /usr/bin/python3 bench/nonlocal_images.py FOLDER

astronaut.png, coffee.png and moon.png are scikit-image's data.astronaut(), data.coffee() and
data.moon(); strands.png is a 256 x 256 colour texture drawn here (thousands of thin, short,
curved strands of random shades over a grain), a stand-in for a fur crop: fine, dense detail that
repeats only loosely.
"""
import os
import sys

import numpy as np
from skimage import data, io


def strands(size=256, count=6000, seed=7):
    rng = np.random.default_rng(seed)
    image = np.zeros((size, size, 3), np.float64)
    image += rng.uniform(60, 140, 3)
    yy, xx = np.mgrid[0:size, 0:size]
    image += 20 * np.sin(xx / 9.0 + 3 * np.sin(yy / 23.0))[..., None]
    for _ in range(count):
        y, x = rng.uniform(0, size, 2)
        angle = rng.normal(0.6, 0.35)
        bend = rng.normal(0, 0.08)
        colour = np.clip(rng.normal([150, 110, 80], 45), 0, 255)
        for _ in range(int(rng.integers(6, 18))):
            iy, ix = int(y) % size, int(x) % size
            image[iy, ix] = 0.35 * image[iy, ix] + 0.65 * colour
            angle += bend
            y += np.sin(angle)
            x += np.cos(angle)
    return np.clip(np.rint(image), 0, 255).astype(np.uint8)


def main():
    folder = sys.argv[1]
    os.makedirs(folder, exist_ok=True)
    images = {"astronaut": data.astronaut(), "coffee": data.coffee(), "moon": data.moon(),
              "strands": strands()}
    for name, image in images.items():
        io.imsave(os.path.join(folder, name + ".png"), image, check_contrast=False)


if __name__ == "__main__":
    main()
