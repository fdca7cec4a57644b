"""The README's Python and Dask sessions, run as doctests from the repository's top folder, so
that the figures they show stay the module's."""

import doctest
import os
import re
import unittest

README = os.path.join(os.path.dirname(__file__), "..", "..", "README.md")
SESSION = re.compile(r"^\$ PYTHONPATH=build/python /usr/bin/python3\n(.*?)^```", re.S | re.M)


class ReadmeSessions(unittest.TestCase):
    def test_sessions_print_what_the_readme_shows(self):
        with open(README, encoding="utf-8") as f:
            sessions = SESSION.findall(f.read())
        self.assertEqual(len(sessions), 2)
        for number, session in enumerate(sessions):
            with self.subTest(session=number):
                test = doctest.DocTestParser().get_doctest(session, {}, "README session %d" % number,
                                                           README, 0)
                runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS)
                runner.run(test)
                self.assertEqual(runner.summarize(verbose=False).failed, 0)


if __name__ == "__main__":
    unittest.main()
