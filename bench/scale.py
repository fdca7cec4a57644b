#!/usr/bin/python3
"""The scale benchmark: pyrdenoise from a small image to 100 megapixels, OpenCV beside it.

    bench/scale.py [--tables LIST] [--builds BUILD[,BUILD...]] [--cases LIST] [--threads N]
                   [--method best] [--sigma 25] [--work DIR]

Tables (LIST is comma-separated; default scale):
  scale    every case through `pyrdenoise -q -s SIGMA -e METHOD -j THREADS noisy.png out.png` in
           a child process of its own per build: wall and CPU time (user + system of the child),
           the parallel efficiency CPU / (threads * wall), the peak resident size (GNU time) and
           the PSNR against the clean image. For the cases up to 12 MP, OpenCV's non-local means
           (fastNlMeansDenoisingColored, or fastNlMeansDenoising for grey; h = 0.8 * sigma,
           windows 7 and 21, OpenCV's default threads) runs in the same run, whole process
           (a child that reads the PNG, denoises, writes a PNG) and its call alone, and the
           CPU ratios of the first build against both are printed.
  threads  colour12mp through the first build at 2, 8 and 15 threads: CPU, wall, CPU / CPU at 2.
  stages   colour12mp through build/bench/pyrclean_speed on one thread: each phase's time, its
           operation count (estimated_flops) and that count's time at the measured single-thread
           rates (pyrclean_speed --fma-rate: SSE2 multiply + add, AVX2 FMA), measured / estimate.
  tiles    the same on pyrdenoise's tile grid (pyrclean_speed --tiles: 108 tiles of 384 x 384,
           the noise covariances measured once), against the tiles' operation counts
           (estimated_tile_flops).
The operation counts are the pyramid method's (the Method row without the non-local fusion:
8 orientations, the split high-pass, the second stage); for another --method the tables print
the measured phases only.
  dask     pyrclean.dask.denoise with --method (sigma estimated as noise='gaussian', clipping
           correction) on a dask.distributed LocalCluster of 1, 2 and 4 worker processes (15
           threads shared out), 12 and 50 MP colour, against pyrclean.denoise in memory and the
           CLI on the same image: CPU (every process of the cluster) and wall, their ratios, and
           whether the result is the in-memory one bit for bit.
Cases (default all but thin):
  camera512     data/camera.png, 512 x 512 grey
  colour1mp     data/chelsea.png mirrored out to 1200 x 900 colour
  colour12mp    data/chelsea.png mirrored out to 4000 x 3000 colour
  colour24mp    data/chelsea.png mirrored out to 6000 x 4000 colour
  colour50mp    data/chelsea.png mirrored out to 8192 x 6144 colour
  grey10000     data/camera.png mirrored out to 10000 x 10000 grey
  thin          data/camera.png's first row mirrored out to 8192 x 1 grey
Every case gets white Gaussian noise of deviation sigma (seed 1), rounded and clipped to 8 bits,
and is written as a PNG once (kept in --work). A build that refuses a case (for memory) is
reported with its message.

The machine may be shared: CPU times are the steadier figure, and the efficiency counts time
the child waited for a core as idle. Every table prints the load average (uptime) first.
"""

import argparse
import json
import math
import os
import subprocess
import sys
import tempfile
import time

import numpy as np

HERE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CASES = {
    "camera512": ("camera.png", 512, 512),
    "colour1mp": ("chelsea.png", 1200, 900),
    "colour12mp": ("chelsea.png", 4000, 3000),
    "colour24mp": ("chelsea.png", 6000, 4000),
    "colour50mp": ("chelsea.png", 8192, 6144),
    "grey10000": ("camera.png", 10000, 10000),
    "thin": ("camera.png", 8192, 1),
}
DEFAULT_CASES = "camera512,colour1mp,colour12mp,colour24mp,grey10000"
# The cases OpenCV's non-local means runs beside (it takes minutes beyond).
OPENCV_CASES = ("camera512", "colour1mp", "colour12mp")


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


OPENCV_CHILD = r"""
import resource, sys, time, cv2
noisy_path, out_path, h = sys.argv[1], sys.argv[2], float(sys.argv[3])
image = cv2.imread(noisy_path, cv2.IMREAD_UNCHANGED)
before, start = resource.getrusage(resource.RUSAGE_SELF), time.monotonic()
if image.ndim == 3:
    result = cv2.fastNlMeansDenoisingColored(image, None, h, h, 7, 21)
else:
    result = cv2.fastNlMeansDenoising(image, None, h, 7, 21)
wall, after = time.monotonic() - start, resource.getrusage(resource.RUSAGE_SELF)
cv2.imwrite(out_path, result)
cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
print(wall, cpu, cv2.getNumThreads())
"""


def opencv_nlm(clean_path, noisy_path, sigma, work):
    """OpenCV's non-local means in a child process: (whole wall, whole CPU, call wall, call CPU,
    threads, PSNR), or None without cv2."""
    try:
        import cv2  # noqa: F401
    except ImportError:
        return None
    out = os.path.join(work, "opencv-out.png")
    with tempfile.NamedTemporaryFile(mode="w", suffix=".py") as script:
        script.write(OPENCV_CHILD)
        script.flush()
        start = time.monotonic()
        child = subprocess.Popen([sys.executable, script.name, noisy_path, out, f"{0.8 * sigma:g}"],
                                 stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        _, status, usage = os.wait4(child.pid, 0)
        wall = time.monotonic() - start
        call_wall, call_cpu, threads = child.stdout.read().decode().split()
        child.stdout.close()
    quality = psnr(read_png(clean_path), read_png(out))
    os.unlink(out)
    return (wall, usage.ru_utime + usage.ru_stime, float(call_wall), float(call_cpu), int(threads),
            quality)


def load():
    return "load average " + ", ".join(f"{v:.1f}" for v in os.getloadavg())


def pyrdenoise(build, noisy_path, out, sigma, method, threads):
    return run_child([os.path.join(build, "app", "pyrdenoise"), "-q", "-s", f"{sigma:g}", "-e", method,
                      "-j", str(threads), noisy_path, out])


def scale_table(args, builds, work):
    print(f"## scale: sigma {args.sigma:g}, method {args.method}, {args.threads} threads ({load()})")
    print("| case | size | run | wall s | CPU s | efficiency | peak MiB | PSNR dB |")
    print("|---|---|---|---|---|---|---|---|")
    ratios = []
    for name in args.cases.split(","):
        clean_path, noisy_path = make_case(name, args.sigma, work)
        _, width, height = CASES[name]
        clean = None
        first = None
        for build in builds:
            out = os.path.join(work, name + "-out.png")
            status, wall, cpu, peak, err = pyrdenoise(build, noisy_path, out, args.sigma, args.method,
                                                      args.threads)
            if status != 0:
                print(f"| {name} | {width} x {height} | {build} | refused: {err} | | | | |")
                continue
            clean = read_png(clean_path) if clean is None else clean
            quality = psnr(clean, read_png(out))
            os.unlink(out)
            first = cpu if first is None else first
            print(f"| {name} | {width} x {height} | {build} | {wall:.2f} | {cpu:.1f} | "
                  f"{cpu / (args.threads * wall):.2f} | {peak:.0f} | {quality:.4f} |", flush=True)
        nlm = opencv_nlm(clean_path, noisy_path, args.sigma, work) if name in OPENCV_CASES else None
        if nlm:
            wall, cpu, call_wall, call_cpu, threads, quality = nlm
            print(f"| {name} | {width} x {height} | OpenCV NLM, whole process ({threads} threads) | "
                  f"{wall:.2f} | {cpu:.1f} | {cpu / (threads * wall):.2f} | | {quality:.4f} |")
            print(f"| {name} | {width} x {height} | OpenCV NLM, its call alone | {call_wall:.2f} | "
                  f"{call_cpu:.1f} | {call_cpu / (threads * call_wall):.2f} | | |", flush=True)
            if first is not None:
                ratios.append((name, first / cpu, first / call_cpu))
    if ratios:
        print(f"\nCPU of {builds[0]} against OpenCV NLM in the same run:")
        print("| case | against its whole process | against its call alone |")
        print("|---|---|---|")
        for name, whole, call in ratios:
            print(f"| {name} | {whole:.2f}x | {call:.2f}x |")


def threads_table(args, builds, work):
    clean_path, noisy_path = make_case("colour12mp", args.sigma, work)
    print(f"\n## threads: colour12mp, {builds[0]} ({load()})")
    print("| threads | wall s | CPU s | CPU / CPU at 2 threads |")
    print("|---|---|---|---|")
    base = None
    for threads in (2, 8, 15):
        out = os.path.join(work, "threads-out.png")
        status, wall, cpu, _, err = pyrdenoise(builds[0], noisy_path, out, args.sigma, args.method, threads)
        if status != 0:
            print(f"| {threads} | refused: {err} | | |")
            continue
        os.unlink(out)
        base = cpu if base is None else base
        print(f"| {threads} | {wall:.2f} | {cpu:.1f} | {cpu / base:.2f} |", flush=True)


# The method whose operation counts the stage tables know: the pyramid alone.
PYRAMID_METHOD = "fast"
TILE_SIDE, TILE_CORE = 384, 336


# The operation counts of the pyramid method on one plane of a whole-image run, flops (a
# multiply-add is 2), from the code's transform sizes and loops; r x c is the plane with its
# padding and mirrored margin (a tile of a grid that cuts both axes has no margin).
def geometry(rows, cols, orientations=8, block=3, margin=True):
    scales = max(1, math.ceil(math.log10(max(rows, cols)) / math.log10(2) - 4))
    side = 1 << (scales + 1)
    margin = ((block - 1) << scales) >> 2 if margin else 0
    pad = lambda n: -(-n // side) * side + 2 * margin
    return pad(rows), pad(cols), scales, orientations


def bands(r, c, scales, orientations):
    # (rows, cols, neighbourhood N) of every denoised band: the oriented high-pass bands at full
    # size, then each scale's bands at half the size of the last; 3 x 3 plus the parent, none on
    # the coarsest scale.
    sizes = [(r, c, 10)] * orientations
    for s in range(scales):
        sizes += [(r >> s, c >> s, 10 if s + 1 < scales else 9)] * orientations
    return sizes


def rfft(n):  # one real FFT (forward or inverse) of n samples
    return 2.5 * n * math.log2(n)


def pyramid_build(r, c, scales, orientations):  # the plane's forward FFT, one inverse FFT a band and the low-pass residual
    return rfft(r * c) + sum(rfft(h * w) for h, w, _ in bands(r, c, scales, orientations)) + rfft((r >> scales) * (c >> scales))


def reconstruction(r, c, scales, orientations):  # one forward FFT a band and the residual, the sum's inverse FFT: the build's count
    return pyramid_build(r, c, scales, orientations)


def kernel(n):  # a position's multiply-adds: projection N^2, squares N, 13 log-likelihoods and 13 means of N, 13 exps (~13 each) and 3 sums
    return 2 * (n * n + 2 * n + 13 * 2 * n + 13 * 16)


def covariance(n):  # a position's share of a band's N x N covariance: the upper triangle of y y^T
    return 2 * n * (n + 1) / 2


def subband_loop(r, c, scales, orientations, noise=False):  # every interior position of every band: the kernel and the covariance (and the noise covariance, once)
    return sum((h - 2) * (w - 2) * (kernel(n) + covariance(n) * (2 if noise else 1)) for h, w, n in bands(r, c, scales, orientations))


def dct_stage(r, c):  # every 8 x 8 block position: noisy and pilot through 8 column + 1 (shared) row 8-point DCT, 16 inverse (8 adds + 32 multiply-adds each), 64 gains (~6), 64 weighted adds
    return (r - 7) * (c - 7) * ((2 * 9 + 16) * (8 + 64) + 64 * 6 + 64 * 2)


def estimated_flops(rows, cols, planes):
    r, c, scales, orientations = geometry(rows, cols)
    return {"image pyramid": planes * pyramid_build(r, c, scales, orientations),
            "noise pyramid": pyramid_build(r, c, scales, orientations),
            "subband loop": subband_loop(r, c, scales, orientations, noise=True) + (planes - 1) * subband_loop(r, c, scales, orientations),
            "reconstruction": planes * reconstruction(r, c, scales, orientations),
            "second stage": planes * dct_stage(r, c)}


def estimated_tile_flops(rows, cols, planes):
    # Every tile as one plane of its side without a margin; the noise pyramid and the noise
    # covariances of the tile size once for the run.
    tiles = -(-rows // TILE_CORE) * -(-cols // TILE_CORE)
    r, c, scales, orientations = geometry(TILE_SIDE, TILE_SIDE, margin=False)
    noise_covariance = sum((h - 2) * (w - 2) * covariance(n) for h, w, n in bands(r, c, scales, orientations))
    return {"image pyramid": tiles * planes * pyramid_build(r, c, scales, orientations),
            "noise pyramid": pyramid_build(r, c, scales, orientations) + noise_covariance,
            "subband loop": tiles * planes * subband_loop(r, c, scales, orientations),
            "reconstruction": tiles * planes * reconstruction(r, c, scales, orientations),
            "second stage": tiles * planes * dct_stage(r, c)}


def stages_table(args, builds, work, tiles=False):
    speed = os.path.join(builds[0], "bench", "pyrclean_speed")
    where = "on the tile grid" if tiles else "whole image"
    print(f"\n## {'tiles' if tiles else 'stages'}: colour4000x3000 {args.method} on one thread, {where}, "
          f"through {speed} ({load()})")
    if not os.access(speed, os.X_OK):
        print(f"(no {speed}: cmake --build {builds[0]} --target pyrclean_speed)")
        return
    child = subprocess.run([speed, "--cases", "colour4000x3000", "--mode", args.method, "--threads", "1"]
                           + (["--tiles"] if tiles else []), capture_output=True, text=True)
    print(child.stdout.strip() or child.stderr.strip())
    if args.method != PYRAMID_METHOD or child.returncode != 0:
        return
    row = next(line for line in child.stdout.splitlines() if line.startswith("colour4000x3000")).split("|")[1].split()
    names = ["noise", "image pyramid", "noise pyramid", "subband loop", "reconstruction", "second stage", "PNG", "other"]
    measured = dict(zip(names, map(float, row)))
    plain, fused = map(float, subprocess.run([speed, "--fma-rate"], capture_output=True, text=True).stdout.split())
    print(f"\nOne thread: {plain:.1f} G flop/s with SSE2 multiplies and adds (what -O2 without -march emits), "
          f"{fused:.1f} G flop/s with AVX2 FMA (the vector units' peak; FFTW and the kernels pick AVX2/AVX-512 at run time)\n")
    print("| stage | G flop | measured s | estimate s at SSE2 | measured / estimate | estimate s at AVX2 FMA | measured / estimate |")
    print("|---|---|---|---|---|---|---|")
    flops = (estimated_tile_flops if tiles else estimated_flops)(3000, 4000, 3)
    for name, count in list(flops.items()) + [("total of these", sum(flops.values()))]:
        seconds = sum(measured[n] for n in flops) if name == "total of these" else measured[name]
        print(f"| {name} | {count / 1e9:.1f} | {seconds:.2f} | {count / plain / 1e9:.2f} | {seconds * plain * 1e9 / count:.2f} | "
              f"{count / fused / 1e9:.2f} | {seconds * fused * 1e9 / count:.2f} |")
    total = sum(measured[n] for n in flops)
    print(f"\nWithin 1.25x of the compute limit: measured {total:.2f} s against {sum(flops.values()) / plain / 1e9:.2f} s at SSE2 "
          f"({total * plain * 1e9 / sum(flops.values()):.2f}x) and {sum(flops.values()) / fused / 1e9:.2f} s at AVX2 FMA "
          f"({total * fused * 1e9 / sum(flops.values()):.2f}x); not counted: noise {measured['noise']:.2f} s, PNG {measured['PNG']:.2f} s, other {measured['other']:.2f} s")


DASK_CHILD = r"""
import json, os, resource, sys, time
import numpy as np


def cpu():
    u = resource.getrusage(resource.RUSAGE_SELF)
    return u.ru_utime + u.ru_stime


def main():
    # The cluster's worker processes start by importing this script (spawn): all else in here.
    import cv2
    import dask.array as da
    from distributed import Client, LocalCluster
    import pyrclean, pyrclean.dask

    noisy_path, workers, chunk, reference = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
    method = sys.argv[5]
    image = cv2.imread(noisy_path, cv2.IMREAD_UNCHANGED)[..., ::-1].copy()
    threads = os.cpu_count()
    out = {}
    if workers == 0:
        start, before = time.monotonic(), cpu()
        try:
            result = pyrclean.denoise(image, noise="gaussian", method=method, threads=threads, channel_axis=-1)
        except TypeError:  # a build before channel_axis
            result = pyrclean.denoise(image, noise="gaussian", method=method, threads=threads)
        out.update(wall=time.monotonic() - start, cpu=cpu() - before)
        np.save(reference, result)
    else:
        # distributed starts its workers with MALLOC_TRIM_THRESHOLD_ set, which turns glibc's
        # moving mmap threshold off: every buffer above 128 KiB is then mapped and unmapped
        # afresh, 40-50 % more CPU for the tiles; and its 64 KiB hands the heap's top back at
        # every strip of best's block matching. pyrclean.dask's documentation asks for these.
        import dask
        dask.config.set({"distributed.nanny.pre-spawn-environ.MALLOC_MMAP_THRESHOLD_": 1 << 25,
                         "distributed.nanny.pre-spawn-environ.MALLOC_TRIM_THRESHOLD_": 1 << 27})
        cluster = LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                               host="127.0.0.1", dashboard_address=":0")
        client = Client(cluster)
        cluster_cpu = lambda: sum(client.run(cpu).values()) + client.run_on_scheduler(cpu)
        start_cpu, before, start = cluster_cpu(), cpu(), time.monotonic()
        lazy = pyrclean.dask.denoise(da.from_array(image, chunks=(chunk, chunk, 3)), noise="gaussian",
                                     method=method, threads=max(1, threads // workers))
        result = lazy.compute()
        wall = time.monotonic() - start
        out.update(wall=wall, cpu=cluster_cpu() - start_cpu + cpu() - before,
                   chunks=len(lazy.chunks[0]) * len(lazy.chunks[1]))
        out["identical"] = bool(np.array_equal(result, np.load(reference)))
        client.close()
        cluster.close()
    print(json.dumps(out))


if __name__ == "__main__":
    main()
"""


def dask_table(args, builds, work):
    print(f"\n## dask: pyrclean.dask.denoise, sigma estimated (noise='gaussian'), LocalCluster of 1/2/4 worker processes "
          f"(MALLOC_MMAP_THRESHOLD_ 32 MiB, MALLOC_TRIM_THRESHOLD_ 128 MiB), {os.cpu_count()} threads shared out "
          f"({load()})")
    print("| case | run | wall s | CPU s | CPU / in-memory | wall / CLI | identical |")
    print("|---|---|---|---|---|---|---|")
    env = dict(os.environ, PYTHONPATH=os.path.join(builds[0], "python"))
    for name, chunk in (("colour12mp", 1008), ("colour50mp", 1344)):
        clean_path, noisy_path = make_case(name, args.sigma, work)
        out = os.path.join(work, name + "-out.png")
        status, cli_wall, cli_cpu, _, err = pyrdenoise(builds[0], noisy_path, out, args.sigma, args.method,
                                                       os.cpu_count())
        if status == 0:
            os.unlink(out)
        print(f"| {name} | CLI pyrdenoise -s {args.sigma:g} | {cli_wall:.2f} | {cli_cpu:.1f} | | 1.00 | |",
              flush=True)
        reference = os.path.join(work, name + "-memory.npy")
        memory = None
        for workers in (0, 1, 2, 4):
            with tempfile.NamedTemporaryFile(mode="w", suffix=".py") as script:
                script.write(DASK_CHILD)
                script.flush()
                child = subprocess.run([sys.executable, script.name, noisy_path, str(workers), str(chunk),
                                        reference, args.method], capture_output=True, text=True, env=env)
            if child.returncode != 0:
                print(f"| {name} | {workers} workers | failed: {child.stderr.strip().splitlines()[-1]} | | | | |")
                continue
            r = json.loads(child.stdout.strip().splitlines()[-1])
            if workers == 0:
                memory = r["cpu"]
                print(f"| {name} | in memory (pyrclean.denoise) | {r['wall']:.2f} | {r['cpu']:.1f} | 1.00 | "
                      f"{r['wall'] / cli_wall:.2f} | |", flush=True)
                continue
            ratio = f"{r['cpu'] / memory:.2f}" if memory else ""
            print(f"| {name} | {workers} workers, {r['chunks']} chunks of {chunk} | {r['wall']:.2f} | "
                  f"{r['cpu']:.1f} | {ratio} | {r['wall'] / cli_wall:.2f} | {'yes' if r['identical'] else 'NO'} |",
                  flush=True)
        if os.path.exists(reference):
            os.unlink(reference)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--tables", default="scale")
    parser.add_argument("--builds", default=os.path.join(HERE, "build"))
    parser.add_argument("--cases", default=DEFAULT_CASES)
    parser.add_argument("--threads", type=int, default=os.cpu_count())
    parser.add_argument("--method", default="best")
    parser.add_argument("--sigma", type=float, default=25.0)
    parser.add_argument("--work", default=None, help="folder for the case PNGs (kept)")
    args = parser.parse_args()
    tables = {"scale": scale_table, "threads": threads_table, "stages": stages_table,
              "tiles": lambda *a: stages_table(*a, tiles=True), "dask": dask_table}
    for name in args.tables.split(","):
        if name not in tables:
            sys.exit("unknown table " + name)
    for name in args.cases.split(","):
        if name not in CASES:
            sys.exit("unknown case " + name)
    builds = args.builds.split(",")
    for build in builds:
        if not os.access(os.path.join(build, "app", "pyrdenoise"), os.X_OK):
            sys.exit(f"no {os.path.join(build, 'app', 'pyrdenoise')}: build the project there first")
    work = args.work or tempfile.mkdtemp(prefix="pyrclean-scale-")
    os.makedirs(work, exist_ok=True)
    print(f"images in {work}")
    for name in args.tables.split(","):
        tables[name](args, builds, work)


if __name__ == "__main__":
    main()
