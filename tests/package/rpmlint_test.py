"""rpmlint finds nothing in the .rpm of the program that ships and in its
debuginfo package, with rpmlint's defaults, the settings of rpm and its
distributions (packaging/rpm/rpmlint.toml) and the filters of what cannot
apply, each with its reason (packaging/rpm/digitsum.rpmlintrc)."""

import os
import re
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
SOURCE_TREE = os.path.realpath(os.path.join(os.path.dirname(__file__), "..", ".."))
SETTINGS = os.path.join(SOURCE_TREE, "packaging", "rpm", "rpmlint.toml")
FILTERS = os.path.join(SOURCE_TREE, "packaging", "rpm", "digitsum.rpmlintrc")


@only_on("linux")
class Rpmlint(unittest.TestCase):
    @unittest.skipUnless(shutil.which("rpmlint"), "no rpmlint (scripts/install-deps.sh package)")
    @unittest.skipUnless(shutil.which("rpmbuild"), "no rpmbuild (scripts/install-deps.sh release)")
    def test_rpm_is_rpmlint_clean(self):
        with tempfile.TemporaryDirectory() as output:
            subprocess.run(["cpack", "-G", "RPM", "--config",
                            os.path.join(BUILD, "CPackConfig.cmake"), "-B", output], check=True,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            # The program's package and its debuginfo package, in one run, as
            # the filters are of both.
            packages = sorted(os.path.join(output, name) for name in os.listdir(output)
                              if name.endswith(".rpm"))
            self.assertEqual([re.match(r"digitsum(-debuginfo)?-[0-9]", os.path.basename(package))
                              .group(1) for package in packages], [None, "-debuginfo"])
            result = subprocess.run(["rpmlint", "-c", SETTINGS, "-r", FILTERS, *packages],
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                    timeout=300)
        # A filter that no longer matches a finding is reported too, as an
        # error (unused-rpmlintrc-filter).
        findings = [line for line in result.stdout.splitlines() if ": E: " in line or ": W: " in line]
        self.assertEqual(findings, [])
        self.assertIn(" 0 errors, 0 warnings,", result.stdout)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)


if __name__ == "__main__":
    case_runner.main_on_build()
