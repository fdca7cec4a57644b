"""The Python call against the library's parameter table (pyrclean.parameters): every row's
keyword in the signatures, the stubs and the docstrings with the row's default, its range
checked with the row's refusal, the earlier positional calls, and channel_axis."""

import ast
import inspect
import math
import os
import re
import unittest
import warnings

import numpy as np

import pyrclean
from pyrclean import _pyrclean

STUBS = os.path.join(os.path.dirname(pyrclean.__file__), "__init__.pyi")
# Rows whose range the module checks in the image's units (data_range / 255 times the row's).
SCALED = {"sigma", "a", "b"}


def image(shape=(16, 16), seed=1):
    rng = np.random.default_rng(seed)
    return np.clip(np.round(128 + rng.normal(0, 10, shape)), 0, 255).astype(np.uint8)


def row_default(row):
    """The Python default the row stands for."""
    if row["type"] == "choice":
        return row["default_text"]
    if row["type"] == "flag":
        return bool(row["default"])
    if math.isnan(row["default"]):
        return None
    return int(row["default"]) if row["type"] == "whole" else float(row["default"])


def call_with(keyword, value):
    """A denoise call that gives `keyword` the value, with what that keyword needs beside it."""
    options = {keyword: value, "method": "map"} if keyword != "method" else {keyword: value}
    if keyword in ("a", "b"):
        options.update(noise="poisson-gaussian", **{"b" if keyword == "a" else "a": 1.0})
    if keyword not in ("sigma", "a", "b", "noise"):
        options.setdefault("sigma", 5.0)
    return lambda: pyrclean.denoise(image(), **options)


def stub_keywords(name):
    """The keyword-only parameters of a function of the stubs and their annotations: for a
    Literal (directly or through a module-level alias), the tuple of its values."""
    tree = ast.parse(open(STUBS, encoding="utf-8").read())
    aliases = {n.targets[0].id: n.value for n in tree.body
               if isinstance(n, ast.Assign) and isinstance(n.targets[0], ast.Name)}
    function = next(n for n in tree.body if isinstance(n, ast.FunctionDef) and n.name == name)

    def literal(node):
        node = aliases.get(node.id, node) if isinstance(node, ast.Name) else node
        if isinstance(node, ast.Subscript) and getattr(node.value, "id", "") == "Union":
            # A choice that also takes another form (noise: a choice or an estimate).
            members = node.slice.elts if isinstance(node.slice, ast.Tuple) else [node.slice]
            return next((v for v in map(literal, members) if v is not None), None)
        if isinstance(node, ast.Subscript) and getattr(node.value, "id", "") == "Literal":
            values = node.slice.elts if isinstance(node.slice, ast.Tuple) else [node.slice]
            return tuple(v.value for v in values)
        return None

    return {a.arg: literal(a.annotation) for a in function.args.kwonlyargs}


class TableAgreement(unittest.TestCase):
    def test_every_row_is_a_keyword_with_its_default(self):
        signature = inspect.signature(pyrclean.denoise).parameters
        keyword_only = [n for n, p in signature.items() if p.kind is inspect.Parameter.KEYWORD_ONLY]
        self.assertEqual(list(signature)[0], "image")
        self.assertEqual(keyword_only, list(signature)[1:])  # every option after the image
        stubs = stub_keywords("denoise")
        self.assertEqual(list(stubs), keyword_only)
        estimate = inspect.signature(pyrclean.estimate_noise).parameters
        self.assertEqual(list(stub_keywords("estimate_noise")), list(estimate)[1:])
        docs = set(re.findall(r"^    (\w+(?:, \w+)*) : ", pyrclean.denoise.__doc__, re.M))
        documented = {name for entry in docs for name in entry.split(", ")}
        self.assertEqual(documented, set(signature))
        self.assertNotIn("${", pyrclean.denoise.__doc__ + pyrclean.estimate_noise.__doc__)
        for name, row in pyrclean.parameters.items():
            with self.subTest(name):
                self.assertIn(name, keyword_only)
                self.assertEqual(signature[name].default, row_default(row))
                if row["range"] and row["type"] != "choice":
                    self.assertIn(row["range"], " ".join(pyrclean.denoise.__doc__.split()))
                if row["choices"]:
                    self.assertIn(row["default_text"], row["choices"])
                    self.assertEqual(stubs[name], row["choices"])
                if name in estimate:
                    self.assertEqual(estimate[name].default, row_default(row))

    def test_every_range_is_checked_with_the_rows_refusal(self):
        for name, row in pyrclean.parameters.items():
            if row["type"] == "choice":
                taken = list(row["choices"])
                refused = ["no-such-" + name, row["choices"][0].upper()]
            elif row["type"] in ("number", "whole"):
                low = row["min"] if row["min_excluded"] else row["min"] - 1
                if low == row["default"]:  # the default is taken (threads=0)
                    low -= 1
                refused = [low, 2 * row["max"] if math.isfinite(row["max"]) else -1.0]
                if row["type"] == "whole":  # its smallest: a call of thousands of threads is no test
                    taken, refused = [int(row["min"])], [int(v) for v in refused]
                else:
                    taken = [row["max"]] if math.isfinite(row["max"]) else [1e6]
                    if not row["min_excluded"]:
                        taken.append(row["min"])
                    refused.append(float("nan"))
            else:
                continue
            for value in taken:
                with self.subTest(name=name, taken=value), warnings.catch_warnings():
                    warnings.simplefilter("ignore", pyrclean.NoiseWarning)
                    call_with(name, value)()
            for value in refused:
                with self.subTest(name=name, refused=value):
                    with self.assertRaises(ValueError) as caught:
                        call_with(name, value)()
                    message = str(caught.exception)
                    if name in SCALED:  # in the image's units, here the row's (uint8: 255)
                        self.assertTrue(message.startswith(name + " must be"), message)
                        self.assertTrue(message.endswith("not %r" % value), message)
                    else:
                        self.assertEqual(message, _pyrclean.refusal(name, name, repr(value)))


class Signature(unittest.TestCase):
    def test_positional_options_still_work_with_a_deprecation_warning(self):
        noisy = image((32, 32))
        with self.assertWarns(DeprecationWarning) as caught:
            old = pyrclean.denoise(noisy, 10.0, "map", "gaussian")
        self.assertIn("sigma=..., method=..., noise=...", str(caught.warning))
        np.testing.assert_array_equal(old, pyrclean.denoise(noisy, sigma=10.0, method="map", noise="gaussian"))
        with self.assertWarns(DeprecationWarning):
            self.assertEqual(pyrclean.estimate_noise(noisy, 255.0, "gaussian"),
                             pyrclean.estimate_noise(noisy, data_range=255.0, noise="gaussian"))
        with self.assertRaises(TypeError), warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)
            pyrclean.denoise(noisy, 10.0, sigma=10.0)
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            pyrclean.denoise(noisy, sigma=10.0, method="map")


class ChannelAxis(unittest.TestCase):
    def test_channels_on_any_axis_give_the_channels_last_result(self):
        rgb = image((24, 20, 3))
        with warnings.catch_warnings():
            warnings.simplefilter("error", UserWarning)  # channel_axis given: no warning
            last = pyrclean.denoise(rgb, sigma=10.0, method="map", channel_axis=-1)
            for axis in (0, 1, -3):
                moved = np.ascontiguousarray(np.moveaxis(rgb, -1, axis))
                out = pyrclean.denoise(moved, sigma=10.0, method="map", channel_axis=axis)
                self.assertEqual(out.shape, moved.shape)
                self.assertTrue(out.flags.c_contiguous)
                np.testing.assert_array_equal(np.moveaxis(out, axis, -1), last)
            self.assertEqual(pyrclean.estimate_noise(np.moveaxis(rgb, -1, 0), channel_axis=0),
                             pyrclean.estimate_noise(rgb, channel_axis=2))

    def test_a_3d_image_without_channel_axis_warns_and_is_channels_last(self):
        rgb = image((24, 20, 3))
        with self.assertWarns(UserWarning) as caught:
            out = pyrclean.denoise(rgb, sigma=10.0, method="map")
        self.assertIn("channel_axis=-1", str(caught.warning))
        np.testing.assert_array_equal(out, pyrclean.denoise(rgb, sigma=10.0, method="map", channel_axis=-1))
        with warnings.catch_warnings():
            warnings.simplefilter("error", UserWarning)
            pyrclean.denoise(rgb[:, :, 0], sigma=10.0, method="map")  # 2-D: grey, no warning


if __name__ == "__main__":
    unittest.main()
