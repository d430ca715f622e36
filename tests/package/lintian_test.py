"""Debian's lintian finds nothing in the .deb of the program that ships, nor
in its dbgsym package."""

import os
import shutil
import subprocess
import tempfile
import sys
import unittest

# The shared runners (tests/runner).
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "runner"))
import case_runner  # noqa: E402
from case_runner import only_on  # noqa: E402

BUILD = ""


@only_on("linux")
class Lintian(unittest.TestCase):
    @unittest.skipUnless(shutil.which("lintian"), "no lintian (scripts/install-deps.sh package)")
    def test_deb_is_lintian_clean(self):
        with tempfile.TemporaryDirectory() as output:
            subprocess.run(["cpack", "-G", "DEB", "--config",
                            os.path.join(BUILD, "CPackConfig.cmake"), "-B", output], check=True,
                           stdout=subprocess.DEVNULL)
            # The program's package and its dbgsym package.
            packages = sorted(os.path.join(output, name) for name in os.listdir(output)
                              if name.endswith(".deb"))
            self.assertEqual(len(packages), 2, packages)
            result = subprocess.run(["lintian", "--fail-on", "error,warning", "--display-info",
                                     *packages], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                    text=True, timeout=300)
        # An override that no longer matches a finding is reported too.
        findings = [line for line in result.stdout.splitlines()
                    if line.startswith(("E:", "W:")) or "-override" in line]
        self.assertEqual(findings, [])
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)


if __name__ == "__main__":
    case_runner.main_on_build()
