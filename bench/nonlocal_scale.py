"""The fused method's 12-megapixel case beside OpenCV's non-local means, in the same run.

    /usr/bin/python3 bench/nonlocal_scale.py BUILD_DIR [FOLDER] [--modes fused,bm,fast] [--repeat N]

Makes (once, in FOLDER, default BUILD_DIR/nlscale) a 4000 x 3000 colour photo by upscaling
data/chelsea.png (bicubic) and its noisy copy (Gaussian noise sigma 25, seed 1, rounded and clipped
to 8 bits), then runs, alternating, OpenCV's fastNlMeansDenoisingColored (h = hColor = 0.8 sigma,
templateWindowSize 7, searchWindowSize 21, all cores) and pyrclean_nonlocal_speed in each mode,
each as its own process under /usr/bin/time -v. Printed per run: wall and CPU (user + system)
seconds, peak RSS in MiB, the load average before it, and for pyrclean the weight and PSNR (the
clean image is read after the timed call); then each mode's fastest wall and CPU over OpenCV's.
"""
import os
import re
import subprocess
import sys

import cv2
import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
SIGMA = 25.0


def make_images(folder):
    clean_path = os.path.join(folder, "clean.png")
    noisy_path = os.path.join(folder, "noisy.png")
    if os.path.exists(clean_path) and os.path.exists(noisy_path):
        return clean_path, noisy_path
    os.makedirs(folder, exist_ok=True)
    photo = cv2.imread(os.path.join(HERE, "..", "data", "chelsea.png"), cv2.IMREAD_COLOR)
    clean = np.clip(np.rint(cv2.resize(photo.astype(np.float32), (4000, 3000),
                                       interpolation=cv2.INTER_CUBIC)), 0, 255)
    rng = np.random.default_rng(1)
    noisy = np.clip(np.rint(clean + rng.normal(0.0, SIGMA, clean.shape)), 0, 255)
    cv2.imwrite(clean_path, clean.astype(np.uint8))
    cv2.imwrite(noisy_path, noisy.astype(np.uint8))
    return clean_path, noisy_path


OPENCV = """
import sys, time, cv2
image = cv2.imread(sys.argv[1], cv2.IMREAD_COLOR)
h = 0.8 * float(sys.argv[2])
start = time.perf_counter()
cv2.fastNlMeansDenoisingColored(image, None, h, h, 7, 21)
print("opencv %.2f s" % (time.perf_counter() - start))
"""


def timed(command):
    load = os.getloadavg()[0]
    run = subprocess.run(["/usr/bin/time", "-v"] + command, capture_output=True, text=True,
                         check=True)
    wall = re.search(r"Elapsed \(wall clock\) time.*: (?:(\d+):)?(\d+):([\d.]+)", run.stderr)
    seconds = float(wall.group(1) or 0) * 3600 + float(wall.group(2)) * 60 + float(wall.group(3))
    peak = int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", run.stderr).group(1))
    cpu = sum(float(re.search(r"%s time \(seconds\): ([\d.]+)" % kind, run.stderr).group(1))
              for kind in ("User", "System"))
    return seconds, cpu, peak / 1024.0, load, run.stdout.strip()


def main():
    args = sys.argv[1:]
    modes, repeat = ["fused"], 1
    if "--modes" in args:
        k = args.index("--modes")
        modes = args[k + 1].split(",")
        del args[k:k + 2]
    if "--repeat" in args:
        k = args.index("--repeat")
        repeat = int(args[k + 1])
        del args[k:k + 2]
    build = args[0]
    folder = args[1] if len(args) > 1 else os.path.join(build, "nlscale")
    clean, noisy = make_images(folder)
    program = os.path.join(build, "bench", "pyrclean_nonlocal_speed")
    walls, cpus = {}, {}
    for _ in range(repeat):
        runs = [("opencv", ["/usr/bin/python3", "-c", OPENCV, noisy, str(SIGMA)])]
        runs += [(m, [program, "--mode", m, "--clean", clean, str(SIGMA), noisy]) for m in modes]
        for name, command in runs:
            seconds, cpu, peak, load, out = timed(command)
            walls.setdefault(name, []).append(seconds)
            cpus.setdefault(name, []).append(cpu)
            print("%-6s wall %6.2f s  cpu %7.2f s  peak %6.0f MiB  load %5.1f  %s" %
                  (name, seconds, cpu, peak, load, out))
            sys.stdout.flush()
    for m in modes:
        print("%s / opencv: wall %.2f, cpu %.2f" % (m, min(walls[m]) / min(walls["opencv"]),
                                                   min(cpus[m]) / min(cpus["opencv"])))


if __name__ == "__main__":
    main()
