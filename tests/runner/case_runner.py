"""Runs the unittest cases of a test script, one CTest test per case.

`--list` prints the ids of the script's cases for the platform in
DIGITSUM_PLATFORM (linux by default), one a line; CTest registers each as a
test of its own. Given ids, only those cases run; given none, all of the
platform's. A case or class marked with `only_on` is of those platforms
only: elsewhere it is not a case at all, so it is neither run nor skipped.
A platform name outside PLATFORMS is refused at once, since a misspelt one
would silently drop its cases everywhere; so is a platform of that name in
DIGITSUM_PLATFORM.

unittest itself counts a skip as a success. Here every skip prints
"skipped: CASE: REASON" and, when nothing failed, makes the exit code
SKIPPED, which CTest's SKIP_RETURN_CODE shows as a skip.
"""

import argparse
import os
import sys
import unittest

SKIPPED = 77

# Every platform the build names in DIGITSUM_PLATFORM, whatever its processor.
PLATFORMS = ("linux", "windows")


def known(name):
    if name not in PLATFORMS:
        raise ValueError("unknown platform %r, not one of %s" % (name, ", ".join(PLATFORMS)))
    return name


def only_on(*platforms):
    """Marks a test method or a TestCase class as of these platforms only."""
    if not platforms:
        raise ValueError("only_on names no platform")
    for name in platforms:
        known(name)

    def mark(target):
        target.platforms = platforms
        return target
    return mark


def platform():
    return known(os.environ.get("DIGITSUM_PLATFORM", "linux"))


def case_name(test):
    """The case's id without the module: Class.method."""
    return test.id().split(".", 1)[1]


def flattened(suite):
    for item in suite:
        if isinstance(item, unittest.TestSuite):
            yield from flattened(item)
        else:
            yield item


def applies(test):
    method = getattr(test, test._testMethodName)
    platforms = getattr(method, "platforms", getattr(type(test), "platforms", None))
    return platforms is None or platform() in platforms


def cases(module):
    platform()
    loaded = unittest.defaultTestLoader.loadTestsFromModule(module)
    return [test for test in flattened(loaded) if applies(test)]


def main(names):
    """Lists or runs the cases of the script that runs as __main__."""
    module = sys.modules["__main__"]
    if names == ["--list"]:
        for test in cases(module):
            print(case_name(test))
        return
    if names:
        suite = unittest.defaultTestLoader.loadTestsFromNames(names, module)
    else:
        suite = unittest.TestSuite(cases(module))
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    sys.stderr.flush()
    for test, reason in result.skipped:
        print("skipped: %s: %s" % (case_name(test), reason), flush=True)
    if not result.wasSuccessful():
        sys.exit(1)
    sys.exit(SKIPPED if result.skipped else 0)


def main_on_folder(option):
    """main() for a script whose cases check one folder: --OPTION names it
    (it is not needed to list the cases), and the script reads its full path
    as its OPTION in capitals (BUILD, DIST)."""
    parser = argparse.ArgumentParser()
    parser.add_argument("--" + option)
    args, names = parser.parse_known_args()
    folder = getattr(args, option)
    if names != ["--list"]:
        if not folder:
            parser.error("--%s is required" % option)
        setattr(sys.modules["__main__"], option.upper(), os.path.realpath(folder))
    main(names)


def main_on_build():
    """main() for a script whose cases check one build folder (--build)."""
    main_on_folder("build")
