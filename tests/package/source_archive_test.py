"""scripts/source-archive.sh --worktree, on a scratch git checkout: a
checkout without changes packs HEAD byte for byte; changed and new files
are packed as they stand, at HEAD's time, the same bytes at every packing,
and neither the index nor any branch moves."""

import os
import shutil
import subprocess
import sys
import tarfile
import tempfile
import unittest

# The shared runners (tests/runner).
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "runner"))
import case_runner  # noqa: E402

SOURCE_TREE = os.path.realpath(os.path.join(os.path.dirname(__file__), "..", ".."))
COMMIT_TIME = "1700000000 +0000"


class WorkingTree(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.TemporaryDirectory()
        self.tree = os.path.join(self.scratch.name, "tree")
        os.makedirs(os.path.join(self.tree, "scripts"))
        shutil.copy(os.path.join(SOURCE_TREE, "scripts", "source-archive.sh"),
                    os.path.join(self.tree, "scripts"))
        self.write("CMakeLists.txt", "project(digitsum VERSION 1.2.3 LANGUAGES CXX)\n")
        self.write("program.cpp", "int main() {}\n")
        self.write(".gitignore", "build/\n")
        self.git("init", "-q")
        self.git("add", ".")
        self.git("commit", "-qm", "one")
        self.packed = 0

    def tearDown(self):
        self.scratch.cleanup()

    def git(self, *arguments, **environment):
        values = dict(os.environ, GIT_AUTHOR_NAME="a", GIT_AUTHOR_EMAIL="a@a.invalid",
                      GIT_COMMITTER_NAME="c", GIT_COMMITTER_EMAIL="c@c.invalid",
                      GIT_AUTHOR_DATE=COMMIT_TIME, GIT_COMMITTER_DATE=COMMIT_TIME, **environment)
        return subprocess.run(["git", *arguments], cwd=self.tree, check=True, env=values,
                              stdout=subprocess.PIPE, text=True).stdout.strip()

    def write(self, path, text):
        full = os.path.join(self.tree, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w") as out:
            out.write(text)

    def pack(self, *arguments, **environment):
        """The archive's bytes."""
        self.packed += 1
        out = os.path.join(self.scratch.name, "out%d" % self.packed)
        path = subprocess.run([os.path.join(self.tree, "scripts", "source-archive.sh"), out,
                               *arguments], cwd=self.tree, check=True, stdout=subprocess.PIPE,
                              text=True, env=dict(os.environ, **environment)).stdout.strip()
        self.assertEqual(path, os.path.join(out, "digitsum-1.2.3.tar.gz"))
        with open(path, "rb") as archive:
            return archive.read()

    def members(self, data):
        path = os.path.join(self.scratch.name, "members.tar.gz")
        with open(path, "wb") as out:
            out.write(data)
        with tarfile.open(path) as archive:
            return {member.name: (archive.extractfile(member).read() if member.isfile() else None,
                                  member.mtime) for member in archive.getmembers()}

    def test_a_checkout_without_changes_packs_head(self):
        self.assertEqual(self.pack("--worktree"), self.pack("HEAD"))
        # An ignored file changes nothing either.
        self.write("build/left.o", "x")
        self.assertEqual(self.pack("--worktree"), self.pack("HEAD"))

    def test_changes_and_new_files_are_packed_as_they_stand(self):
        self.write("program.cpp", "int main() { return 0; }\n")
        self.write("new/file.txt", "new\n")
        self.write("build/left.o", "x")
        index = self.git("ls-files", "-s")
        branches = self.git("for-each-ref")
        first = self.pack("--worktree")
        # Another time zone, later: the same bytes.
        second = self.pack("--worktree", TZ="GMT-14")
        self.assertEqual(first, second)
        self.assertNotEqual(first, self.pack("HEAD"))
        members = self.members(first)
        self.assertEqual(members["digitsum-1.2.3/program.cpp"][0], b"int main() { return 0; }\n")
        self.assertEqual(members["digitsum-1.2.3/new/file.txt"][0], b"new\n")
        self.assertNotIn("digitsum-1.2.3/build/left.o", members)
        self.assertEqual({mtime for _, mtime in members.values()}, {1700000000})
        self.assertEqual((self.git("ls-files", "-s"), self.git("for-each-ref")), (index, branches))
        status = sorted(line.strip() for line in self.git("status", "--porcelain").splitlines())
        self.assertEqual(status, ["?? new/", "M program.cpp"])

    def test_a_deleted_file_is_not_packed(self):
        os.remove(os.path.join(self.tree, "program.cpp"))
        self.assertNotIn("digitsum-1.2.3/program.cpp", self.members(self.pack("--worktree")))


if __name__ == "__main__":
    case_runner.main(sys.argv[1:])
