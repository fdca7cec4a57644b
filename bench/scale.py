#!/usr/bin/python3
"""The scale benchmark: pyrdenoise from a small image to 100 megapixels, and OpenCV beside it.

    bench/scale.py [--builds BUILD[,BUILD...]] [--cases LIST] [--threads N] [--method best]
                   [--sigma 25] [--work DIR]

Cases (LIST is comma-separated; default all but thin):
  camera512     data/camera.png, 512 x 512 grey
  colour12mp    data/chelsea.png mirrored out to 4000 x 3000 colour
  colour24mp    data/chelsea.png mirrored out to 6000 x 4000 colour
  grey10000     data/camera.png mirrored out to 10000 x 10000 grey
  thin          data/camera.png's first row mirrored out to 8192 x 1 grey
Every case gets white Gaussian noise of deviation sigma (seed 1), rounded and clipped to 8 bits,
and is written as a PNG once. Every build (default: build) then runs
`pyrdenoise -q -s SIGMA -e METHOD -j THREADS noisy.png out.png` on it in a child process of its
own; printed per run: wall and CPU time (user + system of the child), the parallel efficiency
CPU / (threads * wall) (1.00: every thread busy all the time), the peak resident size of the
child (measured by GNU time when it is installed), and the PSNR of the output against the clean image. A build that refuses a case (for
memory) is reported with its message.
When Python's cv2 module is there, OpenCV's fastNlMeansDenoisingColored (h = hColor = 0.8 * sigma,
template window 7, search window 21, the OpenCV default threads) runs on colour12mp's noisy file
in the same run: its wall time, CPU time and PSNR.

The machine may be shared: CPU times are the steadier figure, and the efficiency counts time
the child waited for a core as idle.
"""

import argparse
import os
import resource
import subprocess
import sys
import tempfile
import time

import numpy as np

HERE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CASES = {
    "camera512": ("camera.png", 512, 512),
    "colour12mp": ("chelsea.png", 4000, 3000),
    "colour24mp": ("chelsea.png", 6000, 4000),
    "grey10000": ("camera.png", 10000, 10000),
    "thin": ("camera.png", 8192, 1),
}
DEFAULT_CASES = "camera512,colour12mp,colour24mp,grey10000"


def read_png(path):
    import cv2
    image = cv2.imread(path, cv2.IMREAD_UNCHANGED)
    if image is None:
        sys.exit("cannot read " + path)
    return image[..., ::-1] if image.ndim == 3 else image  # BGR -> RGB


def write_png(path, image):
    import cv2
    if not cv2.imwrite(path, image[..., ::-1] if image.ndim == 3 else image):
        sys.exit("cannot write " + path)


def mirrored(source, width, height):
    rows = np.arange(height) % (2 * source.shape[0])
    rows = np.where(rows < source.shape[0], rows, 2 * source.shape[0] - 1 - rows)
    cols = np.arange(width) % (2 * source.shape[1])
    cols = np.where(cols < source.shape[1], cols, 2 * source.shape[1] - 1 - cols)
    return source[rows][:, cols]


def psnr(clean, result):
    diff = clean.astype(np.float64) - result.astype(np.float64)
    return 20 * np.log10(255.0 / np.sqrt(np.mean(diff * diff)))


def make_case(name, sigma, work):
    source, width, height = CASES[name]
    clean_path = os.path.join(work, name + "-clean.png")
    noisy_path = os.path.join(work, name + "-noisy.png")
    if not os.path.exists(noisy_path):
        clean = mirrored(read_png(os.path.join(HERE, "data", source)), width, height)
        rng = np.random.default_rng(1)
        noisy = np.empty_like(clean)
        for y in range(0, clean.shape[0], 1000):  # in bands of rows, to bound the memory
            block = clean[y:y + 1000].astype(np.float32)
            block += rng.normal(0.0, sigma, block.shape).astype(np.float32)
            noisy[y:y + 1000] = np.clip(np.rint(block), 0, 255).astype(np.uint8)
        write_png(clean_path, clean)
        write_png(noisy_path, noisy)
    return clean_path, noisy_path


GNU_TIME = "/usr/bin/time"


def run_child(command):
    """Runs command; returns (status, wall, cpu, peak MiB, stderr).

    The peak comes from GNU time when it is installed: the resident peak that wait4 reports for a
    child this script forks starts from this script's own peak (Linux carries the peak of the
    forked copy across exec), which the big case images make larger than the child's."""
    with tempfile.NamedTemporaryFile(mode="r") as peak_file:
        timed = os.access(GNU_TIME, os.X_OK)
        if timed:
            command = [GNU_TIME, "-f", "%M", "-o", peak_file.name] + command
        start = time.monotonic()
        child = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        _, status, usage = os.wait4(child.pid, 0)
        wall = time.monotonic() - start
        err = child.stderr.read().decode(errors="replace").strip()
        child.stderr.close()
        child.returncode = os.waitstatus_to_exitcode(status)
        reported = peak_file.read().strip().splitlines() if timed else []
        peak_kib = float(reported[-1]) if reported and reported[-1].isdigit() else usage.ru_maxrss
    return child.returncode, wall, usage.ru_utime + usage.ru_stime, peak_kib / 1024.0, err


def opencv_nlm(clean_path, noisy_path, sigma):
    try:
        import cv2
    except ImportError:
        return None
    noisy = cv2.imread(noisy_path, cv2.IMREAD_COLOR)
    before = resource.getrusage(resource.RUSAGE_SELF)
    start = time.monotonic()
    h = 0.8 * sigma
    result = cv2.fastNlMeansDenoisingColored(noisy, None, h, h, 7, 21)
    wall = time.monotonic() - start
    after = resource.getrusage(resource.RUSAGE_SELF)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    clean = cv2.imread(clean_path, cv2.IMREAD_COLOR)
    return wall, cpu, cv2.getNumThreads(), psnr(clean, result)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--builds", default=os.path.join(HERE, "build"))
    parser.add_argument("--cases", default=DEFAULT_CASES)
    parser.add_argument("--threads", type=int, default=os.cpu_count())
    parser.add_argument("--method", default="best")
    parser.add_argument("--sigma", type=float, default=25.0)
    parser.add_argument("--work", default=None, help="folder for the case PNGs (kept)")
    args = parser.parse_args()
    for name in args.cases.split(","):
        if name not in CASES:
            sys.exit("unknown case " + name)
    for build in args.builds.split(","):
        if not os.access(os.path.join(build, "app", "pyrdenoise"), os.X_OK):
            sys.exit(f"no {os.path.join(build, 'app', 'pyrdenoise')}: build the project there first")
    work = args.work or tempfile.mkdtemp(prefix="pyrclean-scale-")
    os.makedirs(work, exist_ok=True)

    print(f"sigma {args.sigma:g}, method {args.method}, {args.threads} threads, images in {work}")
    print("| case | size | build | wall s | CPU s | efficiency | peak MiB | PSNR dB |")
    print("|---|---|---|---|---|---|---|---|")
    for name in args.cases.split(","):
        clean_path, noisy_path = make_case(name, args.sigma, work)
        _, width, height = CASES[name]
        clean = None
        for build in args.builds.split(","):
            out = os.path.join(work, name + "-out.png")
            command = [os.path.join(build, "app", "pyrdenoise"), "-q", "-s", f"{args.sigma:g}",
                       "-e", args.method, "-j", str(args.threads), noisy_path, out]
            status, wall, cpu, peak, err = run_child(command)
            label = build
            if status != 0:
                print(f"| {name} | {width} x {height} | {label} | refused: {err} | | | | |")
                continue
            clean = read_png(clean_path) if clean is None else clean
            quality = psnr(clean, read_png(out))
            os.unlink(out)
            print(f"| {name} | {width} x {height} | {label} | {wall:.2f} | {cpu:.1f} | "
                  f"{cpu / (args.threads * wall):.2f} | {peak:.0f} | {quality:.4f} |", flush=True)
        if name == "colour12mp":
            nlm = opencv_nlm(clean_path, noisy_path, args.sigma)
            if nlm:
                wall, cpu, threads, quality = nlm
                print(f"| {name} | {width} x {height} | OpenCV NLM ({threads} threads) | {wall:.2f} | "
                      f"{cpu:.1f} | {cpu / (threads * wall):.2f} | | {quality:.4f} |", flush=True)


if __name__ == "__main__":
    main()
