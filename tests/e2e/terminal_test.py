"""The program on a pseudo-terminal: prompts show at once, and it waits for Enter.

The Linux build writes straight to the terminal, so its bytes are compared.
The Windows build runs under wine, whose console stands between the program
and the terminal and draws the program's text with sequences of its own
(cursor hidden and shown around each write, CR CR LF): there the screen that a
terminal renders from those bytes is compared, through the terminal emulator
pyte (Debian's python3-pyte).
"""

import fcntl
import os
import select
import struct
import subprocess
import termios
import time
import unittest

from common import PROMPTS, Program, listing, main, matches, only_on

# Tall enough that the longest screen below never scrolls.
ROWS = 200
COLUMNS = 80

CTRL_D = b"\x04"


class Terminal:
    """The program with a pseudo-terminal as its standard input and output."""

    def __init__(self, raw_output=False):
        self.master, slave = os.openpty()
        fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", ROWS, COLUMNS, 0, 0))
        if raw_output:
            # Lines stay canonical, as typed at a console; no echo and no
            # output translation, so the output is exactly the program's bytes.
            attributes = termios.tcgetattr(slave)
            attributes[1] &= ~termios.OPOST
            attributes[3] &= ~termios.ECHO
            termios.tcsetattr(slave, termios.TCSANOW, attributes)
        self.process = subprocess.Popen(Program.command, stdin=slave, stdout=slave,
                                        close_fds=True)
        os.close(slave)
        self.output = b""

    def received(self, data):
        self.output += data

    def poll_until(self, condition, timeout):
        """Reads what the terminal gets until `condition()` holds or `timeout` passes."""
        deadline = time.monotonic() + timeout
        while not condition() and time.monotonic() < deadline:
            ready, _, _ = select.select([self.master], [], [], 0.05)
            if ready:
                try:
                    self.received(os.read(self.master, 4096))
                except OSError:  # every writer has gone
                    break
        return condition()

    def read_until(self, expected, timeout=10):
        return self.poll_until(lambda: expected in self.output, timeout)

    def read_to_the_end(self, timeout=10):
        """Reads until the program and every other writer have closed the terminal."""
        self.poll_until(lambda: False, timeout)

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


class Screen(Terminal):
    """A terminal that renders what it gets, as a user's window shows it."""

    def __init__(self):
        import pyte  # only here: the Linux test runs on an interpreter without it

        super().__init__()
        self.screen = pyte.Screen(COLUMNS, ROWS)
        self.stream = pyte.ByteStream(self.screen)

    def received(self, data):
        super().received(data)
        self.stream.feed(data)

    def shown(self):
        """The rows up to the last one that shows anything, and the cursor's row and column."""
        rows = [row.rstrip() for row in self.screen.display]
        while rows and not rows[-1]:
            rows.pop()
        return rows, (self.screen.cursor.y, self.screen.cursor.x)

    def poll_until_shown(self, rows, timeout=60):
        """Waits for exactly `rows` on the screen with the cursor at the start of the next.

        wine's console has been seen to take 10 s between a typed line and
        its echo, where it mostly takes 1 or 2: the bound leaves room for that
        on a busy machine, and costs nothing when the screen comes in time.
        """
        expected = (rows, (len(rows), 0))
        return self.poll_until(lambda: self.shown() == expected, timeout)


def rows_of(text):
    return text.decode().split("\r\n")[:-1]


def enter_not_taken(console, rows, typed):
    """What a screen that shows the keys typed after `rows` echoed, with the
    cursor still just after them, says: wine's console took the keys, which
    it echoes only while the program waits in its read, but not the Enter
    after them, so the program never got the line. scripts/ctest_report.py
    runs a test that failed so once more, as wine's and not the program's."""
    if console.shown() != (rows + [typed], (len(rows), len(typed))):
        return "the console's screen is not that of a missed Enter key"
    return "wine's console did not take the Enter key typed after %r" % typed


@only_on("linux")
class OnALinuxTerminal(unittest.TestCase):
    def start(self):
        terminal = Terminal(raw_output=True)
        self.addCleanup(terminal.close)
        self.assertTrue(terminal.read_until(PROMPTS), terminal.output)
        self.assertEqual(terminal.output, PROMPTS)
        return terminal

    def test_prompts_listing_and_final_wait(self):
        terminal = self.start()
        terminal.type(b"1 2009 18\r")
        expected = PROMPTS + listing(matches(1, 2009, 18))
        self.assertTrue(terminal.read_until(expected), terminal.output)
        self.assertEqual(terminal.output, expected)
        self.assertTrue(terminal.still_running_after(0.5))

        terminal.type(b"\r")
        self.assertEqual(terminal.process.wait(timeout=10), 0)

    def test_ctrl_d_at_the_first_prompt_ends_the_run(self):
        terminal = self.start()
        terminal.type(CTRL_D)
        self.assertEqual(terminal.process.wait(timeout=10), 0)
        terminal.read_to_the_end()
        self.assertEqual(terminal.output, PROMPTS)

    def test_ctrl_d_hands_over_a_line_and_a_second_one_ends_the_input(self):
        terminal = self.start()
        terminal.type(b"1 30 3" + CTRL_D)
        terminal.type(CTRL_D)
        # The listing follows and the final wait returns at once.
        self.assertEqual(terminal.process.wait(timeout=10), 0)
        terminal.read_to_the_end()
        self.assertEqual(terminal.output, PROMPTS + listing(matches(1, 30, 3)))


@only_on("windows")
class OnAWindowsConsole(unittest.TestCase):
    """The Windows build in wine's console, on a terminal."""

    def test_prompts_listing_and_final_wait(self):
        console = Screen()
        self.addCleanup(console.close)
        prompts = rows_of(PROMPTS)
        self.assertTrue(console.poll_until_shown(prompts), (console.shown(), console.output))

        console.type(b"1 2009 18\r")
        rows = prompts + ["1 2009 18"] + rows_of(listing(matches(1, 2009, 18)))
        self.assertTrue(console.poll_until_shown(rows), (
            enter_not_taken(console, prompts, "1 2009 18"), console.shown(), console.output))
        self.assertTrue(console.still_running_after(0.5))

        console.type(b"\r")
        self.assertEqual(console.process.wait(timeout=60), 0)


if __name__ == "__main__":
    main()
