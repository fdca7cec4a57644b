#!/usr/bin/python3
"""The Python module against pyrdenoise on the same images, and the Dask path on a large one.

    bench/python_speed.py [--build build] [--threads 8] [--method best] [--repeat 1]
                          [--cases camera,colour4000x3000]
    bench/python_speed.py --dask [--side 16000] [--chunk 1024] [--workers 2] [--threads 4] [--method map]

Images: the bench cases of pyrclean_speed (camera; chelsea tiled by mirroring to 4000 x 3000),
with white Gaussian noise of sigma 25 (seed 1) added, rounded and clipped to 8 bits.

In-memory mode, every case in fresh processes (so each peak resident size is its own):
  python     wall time of pyrclean.denoise(image, sigma=25, method, threads) on the uint8 array
  copies     wall time of the same call with a strength so small that the deviation is 0 in
             float: the array checks, the copy into planar floats and the copy back, no denoising
  pyrdenoise wall time of `pyrdenoise -q -s 25 -e METHOD -j THREADS noisy.png out.png` (PNG
             decoding and Adam7 encoding included; both correct for clipped noise)
  py base MB resident size of the Python process before the call (interpreter, NumPy, OpenCV
             to read the PNG, the image)
  peak MB    peak resident size of the Python process and of pyrdenoise
and whether the two results are identical sample for sample. With --repeat N every time is the
least of N runs (the python and pyrdenoise runs alternate) and every peak the largest.

Dask mode: a SIDE x SIDE grey image (camera tiled by mirroring, noise of sigma 25 drawn chunk by
chunk from a seed per chunk) is made, denoised by pyrclean.dask.denoise and compared with the
clean image on a dask.distributed LocalCluster of WORKERS worker processes, one task at a time
each, every task on THREADS threads; nothing but the PSNR comes back to the client. Printed:
wall time, PSNR, and each worker's peak resident size.

The machine is shared: give --threads so that the figures say what they ran on.
"""

import argparse
import os
import resource
import subprocess
import sys
import tempfile
import time

import numpy as np

SIGMA = 25.0
HERE = os.path.dirname(os.path.abspath(__file__))


def noisy_case(build, name, folder):
    """The path of the noisy uint8 PNG of a case, made in a child process: a child's peak
    resident size starts from its parent's size at the fork, so this process keeps no image."""
    subprocess.run([sys.executable, os.path.abspath(__file__), "--build", build, "--make-case",
                    name, folder], check=True)
    return os.path.join(folder, name + "-noisy.png")


def make_case(build, name, folder):
    import cv2

    clean_path = os.path.join(folder, name + "-clean.png")
    subprocess.run([os.path.join(build, "bench", "pyrclean_speed"), "--write-case", name, clean_path],
                   check=True)
    clean = cv2.imread(clean_path, cv2.IMREAD_UNCHANGED)
    rng = np.random.default_rng(1)
    noisy = np.clip(np.round(clean + rng.normal(0.0, SIGMA, clean.shape)), 0, 255).astype(np.uint8)
    cv2.imwrite(os.path.join(folder, name + "-noisy.png"), noisy)


CHILD = r"""
import resource, sys, time, cv2, numpy as np, pyrclean
path, out, method, threads, strength = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), float(sys.argv[5])
image = cv2.imread(path, cv2.IMREAD_UNCHANGED)
if image.ndim == 3:
    image = np.ascontiguousarray(image[:, :, ::-1])
base = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0
start = time.perf_counter()
result = pyrclean.denoise(image, sigma=25.0, method=method, threads=threads, strength=strength)
wall = time.perf_counter() - start
print(wall, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0, base)
np.save(out, result)
"""


def timed_child(command, env=None):
    """Wall time and peak resident MB of a child process."""
    start = time.perf_counter()
    process = subprocess.Popen(command, env=env, stdout=subprocess.PIPE, text=True)
    _, status, usage = os.wait4(process.pid, 0)
    wall = time.perf_counter() - start
    output = process.stdout.read()
    process.stdout.close()
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit("failed: %s" % " ".join(command))
    return wall, usage.ru_maxrss / 1024.0, output


def compare(npy, png):
    """Prints whether the module's result equals pyrdenoise's PNG, and the image's size."""
    import cv2

    cli = cv2.imread(png, cv2.IMREAD_UNCHANGED)
    py = np.load(npy)
    same = np.array_equal(py, cli[:, :, ::-1] if cli.ndim == 3 else cli)
    print(same, "%dx%d%s" % (py.shape[1], py.shape[0], "x3" if py.ndim == 3 else ""))


def in_memory(args):
    env = dict(os.environ, PYTHONPATH=os.path.join(args.build, "python"))
    print("sigma 25, seed 1, method %s, %d threads" % (args.method, args.threads))
    print("%-16s %-11s %9s %9s %12s %11s %11s %11s %s" % (
        "case", "size", "python s", "copies s", "pyrdenoise s", "py base MB", "py peak MB",
        "cli peak MB", "identical"))
    with tempfile.TemporaryDirectory() as folder:
        for name in args.cases.split(","):
            path = noisy_case(args.build, name, folder)
            out = os.path.join(folder, name + ".npy")
            child = [sys.executable, "-c", CHILD, path, out, args.method, str(args.threads)]
            result = os.path.join(folder, name + "-out.png")
            cli_command = [os.path.join(args.build, "app", "pyrdenoise"), "-q", "-s", "25", "-e",
                           args.method, "-j", str(args.threads), path,
                           result]
            copies = python_wall = cli_wall = float("inf")
            python_peak = cli_peak = 0.0
            for _ in range(args.repeat):
                _, _, line = timed_child(child + ["1e-300"], env)
                copies = min(copies, float(line.split()[0]))
                _, _, line = timed_child(child + ["1"], env)
                wall, peak, base = (float(v) for v in line.split())
                python_wall, python_peak = min(python_wall, wall), max(python_peak, peak)
                wall, peak, _ = timed_child(cli_command)
                cli_wall, cli_peak = min(cli_wall, wall), max(cli_peak, peak)
            # Compared in a child as well, so that this process never holds an image.
            same, size = subprocess.run(
                [sys.executable, os.path.abspath(__file__), "--compare", out, result],
                check=True, capture_output=True, text=True).stdout.split()
            print("%-16s %-11s %9.2f %9.3f %12.2f %11.0f %11.0f %11.0f %s" % (
                name, size, python_wall, copies, cli_wall, base, python_peak, cli_peak, same))


def camera_tile():
    """Camera and its mirror images in a 1024 x 1024 period: the source of the large image."""
    import cv2

    camera = cv2.imread(os.path.join(HERE, "..", "data", "camera.png"), cv2.IMREAD_GRAYSCALE)
    period = np.block([[camera, camera[:, ::-1]], [camera[::-1], camera[::-1, ::-1]]])
    return period


def clean_block(template, period=None, block_info=None):
    (r0, r1), (c0, c1) = block_info[None]["array-location"]
    rows = np.arange(r0, r1) % period.shape[0]
    cols = np.arange(c0, c1) % period.shape[1]
    return period[np.ix_(rows, cols)].astype(np.float32)


def noisy_block(template, period=None, block_info=None):
    clean = clean_block(template, period, block_info)
    seed = block_info[None]["chunk-location"]
    noise = np.random.default_rng(list(seed) + [1]).normal(0.0, SIGMA, clean.shape)
    return np.clip(np.round(clean + noise), 0, 255).astype(np.uint8)


def peak_mb():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0


def on_dask(args):
    sys.path.insert(0, os.path.join(args.build, "python"))
    os.environ["PYTHONPATH"] = os.path.join(args.build, "python")
    import dask.array as da
    from distributed import Client, LocalCluster

    import pyrclean.dask

    period = camera_tile()
    shape, chunks = (args.side, args.side), args.chunk
    with LocalCluster(n_workers=args.workers, threads_per_worker=1, processes=True,
                      host="127.0.0.1", dashboard_address=":0", memory_limit=0) as cluster, \
            Client(cluster) as client:
        template = da.zeros(shape, chunks=chunks, dtype=np.uint8)
        noisy = template.map_blocks(noisy_block, period=period, dtype=np.uint8)
        clean = template.map_blocks(clean_block, period=period, dtype=np.float32)
        start = time.perf_counter()
        denoised = pyrclean.dask.denoise(noisy, sigma=SIGMA, method=args.method,
                                         threads=args.threads, margin=args.margin)
        error = ((denoised.astype(np.float64) - clean) ** 2).mean()
        mse = float(error.compute())
        wall = time.perf_counter() - start
        peaks = client.run(peak_mb)
    print("%dx%d grey, chunks %d, margin %d, method %s, sigma 25: %d worker processes x %d threads"
          % (args.side, args.side, args.chunk, args.margin, args.method, args.workers, args.threads))
    print("wall %.1f s, PSNR %.4f dB, peak resident MB per worker: %s" % (
        wall, 10 * np.log10(255.0 ** 2 / mse), ", ".join("%.0f" % p for p in peaks.values())))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=os.path.join(HERE, "..", "build"))
    parser.add_argument("--threads", type=int, default=8)
    parser.add_argument("--method", default=None)
    parser.add_argument("--cases", default="camera,colour4000x3000")
    parser.add_argument("--repeat", type=int, default=1)
    parser.add_argument("--dask", action="store_true")
    parser.add_argument("--side", type=int, default=16000)
    parser.add_argument("--chunk", type=int, default=1024)
    parser.add_argument("--margin", type=int, default=64)
    parser.add_argument("--workers", type=int, default=2)
    parser.add_argument("--make-case", nargs=2, metavar=("NAME", "FOLDER"), help=argparse.SUPPRESS)
    parser.add_argument("--compare", nargs=2, metavar=("NPY", "PNG"), help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.make_case:
        make_case(args.build, *args.make_case)
    elif args.compare:
        compare(*args.compare)
    elif args.dask:
        args.method = args.method or "map"
        on_dask(args)
    else:
        args.method = args.method or "best"
        in_memory(args)


if __name__ == "__main__":
    main()
