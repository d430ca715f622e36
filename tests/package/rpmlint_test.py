"""rpmlint finds nothing in the .rpm of the program that ships, in its
debuginfo package and in the source package that both name, with rpmlint's defaults, the settings of rpm and its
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


def source_package(output):
    """The source package of the build's recipe (BUILD/digitsum-source.rpmbuild), as
    scripts/release.sh packs it, with a source archive of the tree as it
    stands."""
    archives = os.path.join(output, "source-archive")
    top = subprocess.run(["git", "rev-parse", "--show-toplevel"], cwd=SOURCE_TREE,
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    if top.returncode == 0 and os.path.realpath(top.stdout.strip()) == SOURCE_TREE:
        archive = subprocess.run([os.path.join(SOURCE_TREE, "scripts", "source-archive.sh"),
                                  archives, "--worktree"], check=True, stdout=subprocess.PIPE,
                                 text=True).stdout.strip()
    else:
        # Outside git, the tree itself less its builds: rpmlint reads the
        # recipe and the package's tags, not what the archive holds.
        with open(os.path.join(SOURCE_TREE, "CMakeLists.txt")) as top:
            version = re.search(r"^project\(digitsum VERSION ([0-9.]+) ", top.read(),
                                re.M).group(1)
        os.makedirs(archives)
        archive = os.path.join(archives, "digitsum-%s.tar.gz" % version)
        subprocess.run(["tar", "-czf", archive, "--exclude=./build",
                        "--transform=s,^\\.,digitsum-%s," % version, "-C", SOURCE_TREE, "."],
                       check=True)
    subprocess.run([os.path.join(SOURCE_TREE, "packaging", "rpm", "build-source-package.sh"),
                    os.path.join(BUILD, "digitsum-source.rpmbuild"), archive, output], check=True,
                   stdout=subprocess.DEVNULL,
                   env=dict(os.environ, SOURCE_DATE_EPOCH=os.environ.get("SOURCE_DATE_EPOCH", "0")))
    (name,) = [name for name in os.listdir(output) if name.endswith(".src.rpm")]
    return os.path.join(output, name)


@only_on("linux")
class Rpmlint(unittest.TestCase):
    @unittest.skipUnless(shutil.which("rpmlint"), "no rpmlint (scripts/install-deps.sh package)")
    @unittest.skipUnless(shutil.which("rpmbuild"), "no rpmbuild (scripts/install-deps.sh release)")
    def test_rpm_is_rpmlint_clean(self):
        with tempfile.TemporaryDirectory() as output:
            subprocess.run(["cpack", "-G", "RPM", "--config",
                            os.path.join(BUILD, "CPackConfig.cmake"), "-B", output], check=True,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            # The program's package, its debuginfo package and the source
            # package, in one run, as the filters are of all three.
            packages = sorted(os.path.join(output, name) for name in os.listdir(output)
                              if name.endswith(".rpm"))
            self.assertEqual([re.match(r"digitsum(-debuginfo)?-[0-9]", os.path.basename(package))
                              .group(1) for package in packages], [None, "-debuginfo"])
            packages.append(source_package(output))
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
