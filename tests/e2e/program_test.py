"""The whole program on redirected input and output: exact bytes and exit code."""

import subprocess
import tempfile
import unittest

from common import PROMPTS, Program, listing, main, matches


def first_2009():
    return matches(1, 2009, 18)


# Each case: input bytes, the output after the prompts, the exit code.
CASES = {
    "typical": (b"1 2009 18\r\n\r\n", listing(first_2009()), 0),
    "typical_lf_only": (b"1 2009 18\n\n", listing(first_2009()), 0),
    "equal_bounds": (b"5 5 5\r\n\r\n", b"", 0),
    "reversed_bounds": (b"10 1 1\r\n\r\n", b"", 0),
    "zero_to_nine": (b"0 9 0\r\n\r\n", listing([0]), 0),
    "negative": (b"-20 -1 -3\r\n\r\n", listing([-12, -3]), 0),
    "thousands_part_has_two_digits": (b"10000 10010 10\r\n\r\n", listing([10000]), 0),
    "thousands_part_target_one": (b"10000 10010 1\r\n\r\n", listing([]), 0),
    "upper_bound_32767": (b"32760 32767 52\r\n\r\n", listing([32767]), 0),
    "upper_40000_wraps_below_lower": (b"1 40000 18\r\n\r\n", b"", 0),
    "upper_65553_wraps_to_17": (b"1 65553 8\r\n\r\n", listing([8, 17]), 0),
    "rest_of_line_skipped": (b"1 2009 18 abc\r\n\r\n", listing(first_2009()), 0),
    "three_lines": (b"1\r\n2009\r\n18\r\n\r\n", listing(first_2009()), 0),
    "input_ends_after_numbers": (b"1 2009 18\r\n", listing(first_2009()), 0),
    "input_ends_mid_line": (b"1 2009 18", listing(first_2009()), 0),
    "ctrl_z_in_place_of_numbers": (b"\x1a\r\n", b"", 0),
    "empty_input": (b"", b"", 0),
    "missing_target_reads_zero": (b"0 100", listing([0]), 0),
    "hex_and_binary": (b"$0 %1010 &1\r\n\r\n", listing([1, 10]), 0),
    "nul_and_high_bytes_after_numbers": (b"0 9 0 \x00\xff\x80\r\n\r\n", listing([0]), 0),
    "long_line_after_numbers": (b"0 9 0 " + b"z" * 10000 + b"\r\n\r\n", listing([0]), 0),
}


class EndToEnd(unittest.TestCase):
    def test_cases(self):
        for name, (stdin, after_prompts, exit_code) in CASES.items():
            with self.subTest(name):
                result = Program.run(stdin)
                self.assertEqual(result.stdout, PROMPTS + after_prompts)
                self.assertEqual(result.returncode, exit_code)

    def test_typical_listing_as_described(self):
        numbers = first_2009()
        self.assertEqual(len(numbers), 118)
        self.assertEqual(numbers[:10], [99, 189, 198, 279, 288, 297, 369, 378, 387, 396])
        self.assertEqual(numbers[-5:], [1944, 1953, 1962, 1971, 1980])
        lines = Program.run(b"1 2009 18\r\n\r\n").stdout.split(b"\r\n")
        self.assertEqual(lines[2:4], [b"number:", b""])
        self.assertEqual(lines[4:14], [b"%d" % n for n in numbers[:10]])
        self.assertEqual(lines[-2:], [b"total:118", b""])

    def test_arguments_are_ignored(self):
        command = Program.command
        try:
            Program.command = command + ["--help", "7"]
            result = Program.run(b"0 9 0\r\n\r\n")
        finally:
            Program.command = command
        self.assertEqual(result.stdout, PROMPTS + listing([0]))
        self.assertEqual(result.returncode, 0)

    # The whole range, the longest listing, once: to a file, where the
    # buffer's 256-byte pieces must join up exactly.
    def test_output_to_a_file_is_exact(self):
        stdin = b"-32768 32767 27\r\n\r\n"
        with tempfile.TemporaryFile() as out:
            result = Program.run(stdin, stdout=out)
            out.seek(0)
            self.assertEqual(out.read(), PROMPTS + listing(matches(-32768, 32767, 27)))
        self.assertEqual(result.returncode, 0)

    def test_open_pipe_waits_for_one_more_line(self):
        process = Program.start(b"1 2009 18\r\n")
        with self.assertRaises(subprocess.TimeoutExpired):
            process.wait(timeout=0.5)
        process.stdin.write(b"any line\r\n")
        process.stdin.flush()
        self.assertEqual(process.wait(timeout=10), 0)
        self.assertEqual(process.stdout.read(), PROMPTS + listing(first_2009()))
        process.stdin.close()
        process.stdout.close()


if __name__ == "__main__":
    main()
