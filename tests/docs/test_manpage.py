"""The man-page generator: a fixture with every construct the manuals use, rendered by groff
without a warning, and the generated pages of the build likewise."""

import os
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "docs"))
import manpage  # noqa: E402

MAN_DIR = os.environ.get("PYRCLEAN_MAN_DIR", "")

FIXTURE = """# TOOL(1)

## NAME

tool - does a thing

## OPTIONS

`-s`, `--sigma` S
: The deviation, 0\u2013255; a backslash \\ stays one.
  Continued here.

## FORMS

.this line starts with a dot and 'this one' quotes
**bold** and *italic* and [a link](http://example.invalid) and 2*3*4 stays.

| input | output |
|---|---|
| grey | `-q` quiet |

- first item
  continued
1. numbered

```
$ tool -s 5 .dotfile \\n
```
"""


def render(page):
    with tempfile.NamedTemporaryFile("w", suffix=".1", delete=False) as f:
        f.write(page)
    try:
        run = subprocess.run(["groff", "-t", "-man", "-Tutf8", "-ww", "-P-cbou", f.name],
                             capture_output=True, text=True, env=dict(os.environ, LC_ALL="C"))
    finally:
        os.unlink(f.name)
    return run.stdout, run.stderr


class Generator(unittest.TestCase):
    def test_fixture_renders_every_construct(self):
        page = manpage.manual(FIXTURE, "tool", "1", "1.0")
        text, warnings = render(page)
        self.assertEqual(warnings, "")
        for expected in ["TOOL(1)", "NAME", "tool - does a thing", "-s, --sigma S",
                         "0\u2013255; a backslash \\ stays one. Continued here.",
                         ".this line starts with a dot and 'this one' quotes",
                         "bold and italic and a link and 2*3*4 stays.",
                         "grey", "-q quiet", "first item continued", "1.", "numbered",
                         "$ tool -s 5 .dotfile \\n"]:
            self.assertIn(expected, " ".join(text.split()), expected)
        # Options keep ASCII hyphens so that they can be copied from the page.
        self.assertIn("\\-\\-sigma", page)

    def test_part_of_a_readme(self):
        readme = "# prog\n\nIt does things.\n\n## Usage\n\ntext\n\n### Environment\n\nmore\n\n## Other\n\nnot this\n"
        text, warnings = render(manpage.manual(readme, "prog", "1", "1.0", "Usage", "does things"))
        self.assertEqual(warnings, "")
        flat = " ".join(text.split())
        for expected in ["prog - does things", "DESCRIPTION It does things.", "USAGE text",
                         "ENVIRONMENT more"]:
            self.assertIn(expected, flat)
        self.assertNotIn("not this", flat)

    @unittest.skipUnless(MAN_DIR, "PYRCLEAN_MAN_DIR names the build's man pages")
    def test_built_pages(self):
        for name, expected in [("pyrdenoise.1", "-s, --sigma SIGMA"), ("pyrclean.1", "PYRCLEAN_SEED")]:
            with open(os.path.join(MAN_DIR, name), encoding="utf-8") as f:
                text, warnings = render(f.read())
            self.assertEqual(warnings, "", name)
            self.assertIn(expected, text, name)


if __name__ == "__main__":
    unittest.main()
