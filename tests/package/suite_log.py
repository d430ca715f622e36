"""The suites that a distribution's own build ran in its check (rpmbuild's
%check, makepkg's check(), dh_auto_test), as CTest's lines in the build's
log name them."""

import re

# The suites about other families' packages and the kernel boots, which a
# distribution's check leaves out.
LEFT_OUT = {"package", "lintian", "rpmlint", "kernel"}


def suites_run(log, check):
    """The cases that CTest ran and their suites, once it says that all of
    them passed; `check` names the build's check in a failure."""
    summary = re.search(r"^100% tests passed, 0 tests failed out of (\d+)$", log, re.M)
    if not summary:
        raise AssertionError("%s ran no suites, or some failed" % check)
    ran = re.findall(r"^\s*\d+/\d+ Test +#\d+: (\S+) ", log, re.M)
    if len(ran) != int(summary.group(1)):
        raise AssertionError("%s: CTest counted %s cases and named %d"
                             % (check, summary.group(1), len(ran)))
    return ran, {re.sub(r"\.test_.*$|\.[^.]*$", "", name) for name in ran}


def left_out_that_ran(ran):
    """The cases of the suites left out that ran all the same."""
    return [name for name in ran if name.split(".")[0] in LEFT_OUT]
