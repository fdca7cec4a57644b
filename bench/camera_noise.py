#!/usr/bin/python3
"""Photographs as cameras deliver them: denoising files whose noise came from a camera-like
pipeline, ours against peers and against ours told the true noise.

    bench/camera_noise.py [--jobs N] [--threads N] [--cache FILE] [--no-peers]
                          [--scenarios ABCD] [--images NAME,...] [--levels 0,1,2]
                          [--after PROGRAM] [--rows FILE] [--estimates] PYRDENOISE

Clean photographs: bench/images/ (astronaut, coffee, rocket, retina), data/chelsea.png,
data/camera.png (grey) and grass.png darkened in linear light to 0.1 of its brightness (grey, a
dark textured scene). Scenarios, three levels each, seeds fixed per case:
  A  clean + N(0, s^2), s = 10, 25, 40 on 0-255, rounded and clipped to 8 bits (PNG);
  B  sRGB decoded to linear light on [0, 1], a * Poisson(x / a) + N(0, b) with a = 0.002, 0.008,
     0.03 and b = 4 a^2, clipped to [0, 1], sRGB encoded, rounded to 8 bits (PNG with an sRGB
     chunk);
  C  B's 8-bit image saved by Pillow as JPEG, quality 90, 4:2:0 chroma subsampling (Exif
     ColorSpace sRGB);
  D  B's linear data, clipped, as a 16-bit TIFF (PSNR against the clean linear image).
Runs per case: PYRDENOISE with no options (as users run it), and, where --after is given,
PROGRAM the same way (a program with pyrdenoise's basic command line: [-j N] [-q] IN OUT and
--estimate-only --json IN); the oracles: PYRDENOISE --sigma told the true noise RMS, and
--sigma L --chroma k told the true RMS of the luminance and (k) of the two colour-difference
channels of the opponent space; peers (their own noise estimate: skimage's estimate_sigma):
OpenCV's fastNlMeansDenoising(Colored) with h = 0.8 sigma (8-bit files), skimage's
denoise_nl_means (fast mode, 5 x 5 patches, distance 6, h = 0.8 sigma) and denoise_wavelet
(BayesShrink, YCbCr for colour). Peers' results are rounded to the file's depth and cached in
--cache (they do not change from run to run).
Prints, per scenario, the mean PSNR of every run, the best peer per case and the cases ours
wins against it, and the estimate against the truth: the ratio of the estimated to the true
noise RMS per opponent channel (luminance, the two chroma channels), median and mean |log|.
--estimates adds a table per case: the model the estimate chose, each opponent channel's noise
RMS estimated and true, and its noise curve against the recipe's (B: the sRGB-encoded
Poisson-Gaussian deviation, simulated; D: 255 sqrt(a x + b); A: the level). --rows writes every
case's figures as JSON lines.
Needs numpy, OpenCV, Pillow and, for the peers, scikit-image (python3-skimage).
"""
import json
import math
import os
import subprocess
import sys
import tempfile
from multiprocessing import Pool

import cv2
import numpy as np
from PIL import Image, PngImagePlugin

here = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
RECIPE = 1  # bump when a scenario's recipe changes: the peer cache is keyed by it

LEVELS = {"A": (10.0, 25.0, 40.0), "B": (0.002, 0.008, 0.03), "C": (0.002, 0.008, 0.03),
          "D": (0.002, 0.008, 0.03)}
IMAGES = ["astronaut", "coffee", "rocket", "retina", "chelsea", "camera", "grass_dark"]

# The denoiser's opponent space (denoise/color.h), orthonormal.
OPPONENT = np.array([[1 / math.sqrt(3)] * 3,
                     [1 / math.sqrt(2), 0.0, -1 / math.sqrt(2)],
                     [1 / math.sqrt(6), -2 / math.sqrt(6), 1 / math.sqrt(6)]])


def srgb_decode(v):
    return np.where(v <= 0.04045, v / 12.92, ((v + 0.055) / 1.055) ** 2.4)


def srgb_encode(x):
    x = np.clip(x, 0.0, 1.0)
    return np.where(x <= 0.0031308, 12.92 * x, 1.055 * x ** (1 / 2.4) - 0.055)


def clean_image(name):
    """The clean 8-bit image, H x W or H x W x 3 (RGB)."""
    if name == "grass_dark":
        grass = np.asarray(Image.open(os.path.join(here, "bench", "images", "grass.png")))
        lin = srgb_decode(grass.astype(np.float64) / 255.0) * 0.1
        return np.round(srgb_encode(lin) * 255.0).astype(np.uint8)
    folder = "data" if name in ("chelsea", "camera") else os.path.join("bench", "images")
    return np.asarray(Image.open(os.path.join(here, folder, name + ".png")))


def srgb_chunk():
    """A PNG's sRGB chunk (rendering intent perceptual), as a camera's or phone's PNG says it."""
    info = PngImagePlugin.PngInfo()
    info.add(b"sRGB", b"\x00")
    return info


def srgb_exif():
    """Exif saying ColorSpace 1 (sRGB), as a camera's JPEG says it."""
    exif = Image.Exif()
    exif[0x8769] = {0xA001: 1}
    return exif.tobytes()


def to_cv(a):
    return a[:, :, ::-1] if a.ndim == 3 else a


def from_cv(a):
    return a[:, :, ::-1] if a.ndim == 3 else a


def make_case(scenario, name, level, index, work):
    """Writes the noisy file; returns (path, reference on 0-255 as float, noisy on 0-255, depth)."""
    clean8 = clean_image(name)
    # B, C and D share their noise: C is B saved as JPEG, D is B's linear data.
    seed = 7919 * (IMAGES.index(name) + 1) + 101 * index + (5 if scenario == "A" else 0)
    rng = np.random.default_rng(seed)
    base = os.path.join(work, "%s_%s_%d" % (scenario, name, index))
    if scenario == "A":
        z = clean8.astype(np.float64) + level * rng.standard_normal(clean8.shape)
        noisy = np.clip(np.round(z), 0, 255).astype(np.uint8)
        path = base + ".png"
        Image.fromarray(noisy).save(path)
        return path, clean8.astype(np.float64), noisy.astype(np.float64), 8
    a, b = level, 4.0 * level * level
    lin = srgb_decode(clean8.astype(np.float64) / 255.0)
    z = a * rng.poisson(lin / a) + math.sqrt(b) * rng.standard_normal(lin.shape)
    z = np.clip(z, 0.0, 1.0)
    if scenario == "D":
        noisy = np.round(z * 65535.0).astype(np.uint16)
        path = base + ".tif"
        cv2.imwrite(path, to_cv(noisy))
        return path, lin * 255.0, noisy.astype(np.float64) / 257.0, 16
    noisy8 = np.round(srgb_encode(z) * 255.0).astype(np.uint8)
    if scenario == "B":
        path = base + ".png"
        Image.fromarray(noisy8).save(path, pnginfo=srgb_chunk())
        return path, clean8.astype(np.float64), noisy8.astype(np.float64), 8
    path = base + ".jpg"
    Image.fromarray(noisy8).save(path, quality=90, subsampling=2, exif=srgb_exif())
    noisy = np.asarray(Image.open(path)).astype(np.float64)
    return path, clean8.astype(np.float64), noisy, 8


def read_result(path, depth):
    a = cv2.imread(path, cv2.IMREAD_UNCHANGED)
    a = from_cv(a).astype(np.float64)
    return a / 257.0 if depth == 16 else a


def psnr(ref, out):
    mse = np.mean((ref - out) ** 2)
    return 10.0 * math.log10(255.0 ** 2 / mse)


def opponent_rms(noise):
    """The RMS of the noise in the luminance and the two chroma channels (grey: one value)."""
    if noise.ndim == 2:
        r = math.sqrt(np.mean(noise ** 2))
        return [r]
    o = noise.reshape(-1, 3) @ OPPONENT.T
    return [math.sqrt(np.mean(o[:, c] ** 2)) for c in range(3)]


def run(args, threads):
    return subprocess.run([args[0], "-j", str(threads), "-q"] + args[1:], capture_output=True,
                          text=True, check=True)


def estimate(exe, path, noisy, threads):
    """The program's estimate: an RMS per opponent channel, its model in words (stabilised,
    gaussian, or the fallback's model) and its noise curve [[x, sigma], ...] on the file's 0-255
    scale ([] when it reports none)."""
    r = subprocess.run([exe, "-j", str(threads), "--estimate-only", "--json", path],
                       capture_output=True, text=True, check=True)
    rec = json.loads(r.stdout.splitlines()[0])
    channels = 1 if noisy.ndim == 2 else 3
    curve = rec.get("curve", [])
    if "sigmas" in rec:
        return list(rec["sigmas"])[:channels], rec.get("noise", "levels"), curve
    # The plain estimate's model: the camera estimate's fallback on these images.
    if "sigma" in rec:
        return [rec["sigma"]] * channels, "fallback gaussian", curve
    a, b = rec["a"], rec["b"]
    rms = math.sqrt(max(np.mean(a * noisy + b), 0.0))
    return [rms] * channels, "fallback poisson-gaussian a %.3g b %.3g" % (a, b), curve


def srgb_encode_unclipped(z):
    """srgb_encode without the clip: the linear segment below 0, the power above 1."""
    return np.where(z <= 0.0031308, 12.92 * z, 1.055 * np.abs(z) ** (1 / 2.4) - 0.055)


TRUE_CURVES = {}


def true_curve(scenario, level):
    """The recipe's noise deviation against the expected sample value, on the file's 0-255
    scale, before the clip (what the estimate's curve stands for): (means ascending,
    deviations). B: the sRGB-encoded Poisson-Gaussian noise and the rounding's 1/12, simulated
    (4000 draws at 257 clean values); C: B's, the noise before the JPEG; D: 255 sqrt(a x + b) at
    255 x. None for A (flat: the level)."""
    if scenario == "A":
        return None
    key = (scenario == "D", level)
    if key not in TRUE_CURVES:
        a, b = level, 4.0 * level * level
        if scenario == "D":
            x = np.linspace(0.0, 1.0, 257)
            TRUE_CURVES[key] = (255.0 * x, 255.0 * np.sqrt(a * x + b))
        else:
            rng = np.random.default_rng(1)
            x = srgb_decode(np.linspace(0.0, 1.0, 257))[:, None]
            z = a * rng.poisson(x / a, (257, 4000)) + math.sqrt(b) * rng.standard_normal((257, 4000))
            y = 255.0 * srgb_encode_unclipped(z)
            order = np.argsort(y.mean(axis=1))
            TRUE_CURVES[key] = (y.mean(axis=1)[order], np.sqrt(y.var(axis=1) + 1.0 / 12.0)[order])
    return TRUE_CURVES[key]


def true_at(scenario, level, xs):
    """The recipe's deviation at the sample values xs (true_curve, held beyond its ends)."""
    curve = true_curve(scenario, level)
    if curve is None:
        return [level for _ in xs]
    return [float(v) for v in np.interp(xs, curve[0], curve[1])]


def peers(path, noisy, depth):
    """PSNR-ready results of the peers: {name: array on 0-255}."""
    from skimage.restoration import denoise_nl_means, denoise_wavelet, estimate_sigma
    colour = noisy.ndim == 3
    axis = -1 if colour else None
    x = noisy / 255.0
    s = float(estimate_sigma(x, channel_axis=axis, average_sigmas=True))
    scale = 65535.0 if depth == 16 else 255.0
    out = {}
    if depth == 8:
        img8 = np.clip(np.round(noisy), 0, 255).astype(np.uint8)
        h = 0.8 * s * 255.0
        if colour:
            r = cv2.fastNlMeansDenoisingColored(to_cv(img8), None, h, h, 7, 21)
        else:
            r = cv2.fastNlMeansDenoising(img8, None, h, 7, 21)
        out["cv2_nlm"] = from_cv(r).astype(np.float64)
    nlm = denoise_nl_means(x, h=0.8 * s, sigma=s, fast_mode=True, patch_size=5,
                           patch_distance=6, channel_axis=axis)
    wav = denoise_wavelet(x, channel_axis=axis, convert2ycbcr=colour, method="BayesShrink",
                          mode="soft", rescale_sigma=True)
    for name, r in (("sk_nlm", nlm), ("sk_wavelet", wav)):
        out[name] = np.round(np.clip(r, 0.0, 1.0) * scale) / (scale / 255.0)
    return out, s * 255.0


def one_case(job):
    scenario, name, index, exe, after, threads, do_peers, cached, work = job
    level = LEVELS[scenario][index]
    path, ref, noisy, depth = make_case(scenario, name, level, index, work)
    ext = ".tif" if depth == 16 else ".png"
    out = path + ".out" + ext
    row = {"scenario": scenario, "image": name, "level": level, "input": psnr(ref, noisy)}
    true_rms = opponent_rms(noisy - ref)
    row["true"] = true_rms
    total = math.sqrt(np.mean((noisy - ref) ** 2))
    for key, program in (("ours", exe), ("after", after)):
        if not program:
            continue
        run([program, path, out], threads)
        row[key] = psnr(ref, read_result(out, depth))
        row[key + "_est"], row[key + "_model"], row[key + "_curve"] = estimate(program, path, noisy,
                                                                              threads)
        row[key + "_curve_true"] = true_at(scenario, level, [k[0] for k in row[key + "_curve"]])
    run([exe, "-s", "%.4f" % total, path, out], threads)
    row["oracle_rms"] = psnr(ref, read_result(out, depth))
    if noisy.ndim == 3:
        chroma = math.sqrt((true_rms[1] ** 2 + true_rms[2] ** 2) / 2)
        run([exe, "-s", "%.4f" % true_rms[0], "--chroma", "%.4f" % (chroma / true_rms[0]), path,
             out], threads)
        row["oracle_channels"] = psnr(ref, read_result(out, depth))
    else:
        row["oracle_channels"] = row["oracle_rms"]
    if do_peers:
        if cached is None:
            results, s = peers(path, noisy, depth)
            cached = {"sigma_hat": s, **{k: psnr(ref, v) for k, v in results.items()}}
        row["peers"] = cached
    for f in (path, out):
        if os.path.exists(f):
            os.remove(f)
    return row


def mean(values):
    return sum(values) / len(values) if values else float("nan")


def report(rows, after):
    runs = [("input", "input"), ("ours", "ours, no options")]
    if after:
        runs.append(("after", "after, no options"))
    runs += [("oracle_rms", "oracle: --sigma RMS"), ("oracle_channels", "oracle: per channel")]
    have_peers = any("peers" in r for r in rows)
    head = "| scenario | cases | " + " | ".join(t for _, t in runs)
    if have_peers:
        head += " | best peer per case | ours wins"
        if after:
            head += " | after wins"
    print(head + " |")
    print("|---" * (head.count("|") - 1) + "|")
    for sc in "ABCD":
        sel = [r for r in rows if r["scenario"] == sc]
        if not sel:
            continue
        line = "| %s | %d | " % (sc, len(sel)) + " | ".join(
            "%.2f" % mean([r[k] for r in sel]) for k, _ in runs)
        if have_peers:
            best = [max(v for k, v in r["peers"].items() if k != "sigma_hat") for r in sel]
            line += " | %.2f | %d/%d" % (mean(best), sum(r["ours"] > b for r, b in zip(sel, best)),
                                         len(sel))
            if after:
                line += " | %d/%d" % (sum(r["after"] > b for r, b in zip(sel, best)), len(sel))
        print(line + " |")
    if have_peers:
        print("\nPeers, mean PSNR per scenario:\n")
        names = sorted({k for r in rows for k in r["peers"] if k != "sigma_hat"})
        print("| scenario | " + " | ".join(names) + " |")
        print("|---" * (len(names) + 1) + "|")
        for sc in "ABCD":
            sel = [r for r in rows if r["scenario"] == sc]
            if sel:
                print("| %s | " % sc + " | ".join(
                    "%.2f" % mean([r["peers"][n] for r in sel if n in r["peers"]]) for n in names) + " |")
    print("\nEstimate / true noise RMS per opponent channel (median, mean |log| in %; grey images"
          " in the luminance column only):\n")
    keys = [("ours", "ours")] + ([("after", "after")] if after else [])
    print("| scenario | run | luminance | chroma 1 | chroma 2 |")
    print("|---|---|---|---|---|")
    for sc in "ABCD":
        sel = [r for r in rows if r["scenario"] == sc]
        for key, text in keys:
            if not sel:
                continue
            cells = []
            for c in range(3):
                ratios = [r[key + "_est"][c] / r["true"][c] for r in sel if len(r["true"]) > c]
                if not ratios:
                    cells.append("-")
                    continue
                logs = [abs(math.log(max(q, 1e-9))) for q in ratios]
                cells.append("%.2f, %.0f %%" % (float(np.median(ratios)), 100 * mean(logs)))
            print("| %s | %s | %s |" % (sc, text, " | ".join(cells)))
    worse = ["%s %s %g (%s)" % (r["scenario"], r["image"], r["level"], k)
             for r in rows for k, _ in runs[1:] if r[k] < r["input"]]
    print("\nWorse than the input: " + (", ".join(worse) or "none"))


def estimates_table(rows, key):
    """Per case: the input's and our PSNR, the model the estimate chose, each opponent channel's
    noise RMS estimated / true, and the noise curve against the recipe's (true_curve) at its
    knots: the ratio at the darkest knot, the median over the knots, at the brightest."""
    print("\nThe estimate against the truth, per case (%s; levels: the noise RMS per opponent"
          " channel in the file, estimated / true; curve: knots, their range on 0-255 and the"
          " estimate / the recipe's deviation at the darkest knot, median, brightest; C's recipe"
          " curve is the noise before the JPEG):\n" % key)
    print("| case | input | PSNR | model | luminance | chroma 1 | chroma 2 | knots | curve / recipe |")
    print("|---|---|---|---|---|---|---|---|---|")
    for sc in "ABCD":
        for r in sorted((r for r in rows if r["scenario"] == sc),
                        key=lambda r: (IMAGES.index(r["image"]), r["level"])):
            est, true = r[key + "_est"], r["true"]
            levels = ["%.2f / %.2f" % (est[c], true[c]) if c < len(true) else "-" for c in range(3)]
            curve, recipe = r[key + "_curve"], r[key + "_curve_true"]
            if curve:
                q = [k[1] / t for k, t in zip(curve, recipe)]
                knots = "%d, %.0f-%.0f" % (len(curve), curve[0][0], curve[-1][0])
                ratios = "%.2f, %.2f, %.2f" % (q[0], float(np.median(q)), q[-1])
            else:
                knots, ratios = "-", "-"
            print("| %s %s %g | %.2f | %.2f | %s | %s | %s | %s |" % (
                sc, r["image"], r["level"], r["input"], r[key], r[key + "_model"],
                " | ".join(levels), knots, ratios))


def main(argv):
    opts = {"--jobs": "5", "--threads": "3", "--cache": os.path.join(tempfile.gettempdir(),
            "camera_noise_peers.json"), "--scenarios": "ABCD", "--images": ",".join(IMAGES),
            "--levels": "0,1,2", "--after": "", "--rows": ""}
    flags = {"--no-peers": False, "--estimates": False}
    rest = []
    i = 0
    while i < len(argv):
        if argv[i] in opts and i + 1 < len(argv):
            opts[argv[i]] = argv[i + 1]
            i += 2
        elif argv[i] in flags:
            flags[argv[i]] = True
            i += 1
        else:
            rest.append(argv[i])
            i += 1
    if len(rest) != 1:
        sys.exit(__doc__)
    exe, after = rest[0], opts["--after"]
    cache = {}
    if os.path.exists(opts["--cache"]):
        with open(opts["--cache"]) as f:
            cache = json.load(f)
    work = tempfile.mkdtemp()
    jobs = []
    for sc in opts["--scenarios"]:
        for name in opts["--images"].split(","):
            for index in map(int, opts["--levels"].split(",")):
                key = "%d/%s/%s/%d" % (RECIPE, sc, name, index)
                jobs.append((sc, name, index, exe, after, int(opts["--threads"]),
                             not flags["--no-peers"], cache.get(key), work))
    with Pool(int(opts["--jobs"])) as pool:
        rows = pool.map(one_case, jobs, chunksize=1)
    for job, row in zip(jobs, rows):
        if "peers" in row:
            cache["%d/%s/%s/%d" % (RECIPE, job[0], job[1], job[2])] = row["peers"]
    if not flags["--no-peers"]:
        with open(opts["--cache"], "w") as f:
            json.dump(cache, f)
    if opts["--rows"]:
        with open(opts["--rows"], "w") as f:
            for r in rows:
                f.write(json.dumps(r) + "\n")
    report(rows, after)
    if flags["--estimates"]:
        for key in ("ours", "after") if after else ("ours",):
            estimates_table(rows, key)


if __name__ == "__main__":
    main(sys.argv[1:])
