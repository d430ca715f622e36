"""The program on a pseudo-terminal: prompts show at once, and it waits for Enter."""

import os
import select
import subprocess
import termios
import time
import unittest

from common import PROMPTS, Program, listing, main, matches, only_on


class Terminal:
    """The program with a pseudo-terminal as its standard input and output."""

    def __init__(self):
        self.master, slave = os.openpty()
        attributes = termios.tcgetattr(slave)
        # Lines stay canonical, as typed at a console; no echo and no output
        # translation, so the screen holds exactly the program's bytes.
        attributes[1] &= ~termios.OPOST
        attributes[3] &= ~termios.ECHO
        termios.tcsetattr(slave, termios.TCSANOW, attributes)
        self.process = subprocess.Popen(Program.command, stdin=slave, stdout=slave,
                                        close_fds=True)
        os.close(slave)
        self.screen = b""

    def read_until(self, expected, timeout=10):
        deadline = time.monotonic() + timeout
        while expected not in self.screen and time.monotonic() < deadline:
            ready, _, _ = select.select([self.master], [], [], 0.1)
            if ready:
                try:
                    self.screen += os.read(self.master, 4096)
                except OSError:
                    break
        return expected in self.screen

    def type(self, keys):
        os.write(self.master, keys)

    def still_running_after(self, seconds):
        try:
            self.process.wait(timeout=seconds)
        except subprocess.TimeoutExpired:
            return True
        return False

    def close(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        os.close(self.master)


# Wine puts a console of its own between the Windows program and a
# pseudo-terminal, with escape sequences of its own; the Linux build runs
# these cases.
@only_on("linux")
class OnATerminal(unittest.TestCase):
    def test_prompts_listing_and_final_wait(self):
        terminal = Terminal()
        self.addCleanup(terminal.close)
        self.assertTrue(terminal.read_until(PROMPTS), terminal.screen)
        self.assertEqual(terminal.screen, PROMPTS)

        terminal.type(b"1 2009 18\r")
        expected = PROMPTS + listing(matches(1, 2009, 18))
        self.assertTrue(terminal.read_until(expected), terminal.screen)
        self.assertEqual(terminal.screen, expected)
        self.assertTrue(terminal.still_running_after(0.5))

        terminal.type(b"\r")
        self.assertEqual(terminal.process.wait(timeout=10), 0)


if __name__ == "__main__":
    main()
