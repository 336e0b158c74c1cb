#!/usr/bin/python3
"""make_font_subsets.py's slicing and its per-user cache, with the subsetting itself
replaced by a stand-in that writes two small files and counts its runs."""

import os
import sys
import tempfile
import unittest
from unittest import mock

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import make_font_subsets as fonts  # noqa: E402


class FontCache(unittest.TestCase):
    def setUp(self):
        scratch = tempfile.TemporaryDirectory()
        self.addCleanup(scratch.cleanup)
        self.root = os.path.join(scratch.name, "cache")
        self.build = os.path.join(scratch.name, "build")
        self.cuts = 0
        self.key = "k" * 64
        for name, value in (("make_subsets", self.fake_subsets), ("inputs_key", lambda: self.key)):
            patcher = mock.patch.object(fonts, name, value)
            patcher.start()
            self.addCleanup(patcher.stop)
        patcher = mock.patch.dict(os.environ, {"VELUMI_UI_FONT_CACHE": self.root})
        patcher.start()
        self.addCleanup(patcher.stop)

    def fake_subsets(self, folder, jobs):
        self.cuts += 1
        fonts.write_text(folder, "a-0.woff2", f"cut {self.cuts}")
        fonts.write_text(folder, "faces.css", "@font-face {}\n")
        return 1

    def run_script(self, out):
        with mock.patch.object(sys, "argv", ["make_font_subsets.py", out, "1"]):
            fonts.main()

    def entry(self):
        return os.path.join(self.root, self.key)

    def read(self, folder, name="a-0.woff2"):
        with open(os.path.join(folder, name), encoding="utf-8") as f:
            return f.read()

    def test_a_second_build_folder_copies_the_cached_entry(self):
        self.run_script(os.path.join(self.build, "one"))
        self.run_script(os.path.join(self.build, "two"))
        self.assertEqual(self.cuts, 1)
        self.assertEqual(self.read(os.path.join(self.build, "two")), "cut 1")
        self.assertTrue(fonts.is_complete(os.path.join(self.build, "two"), self.key))
        self.assertEqual([n for n in os.listdir(self.root)], [self.key], "no temporary folder is left")

    def test_new_inputs_make_a_new_entry(self):
        out = os.path.join(self.build, "fonts")
        self.run_script(out)
        self.key = "m" * 64
        self.run_script(out)
        self.assertEqual(self.cuts, 2)
        self.assertEqual(self.read(out), "cut 2")
        self.assertEqual(sorted(os.listdir(self.root)), ["k" * 64, "m" * 64])

    def test_an_up_to_date_build_folder_is_left_alone(self):
        out = os.path.join(self.build, "fonts")
        self.run_script(out)
        os.remove(os.path.join(self.entry(), "a-0.woff2"))
        self.run_script(out)
        self.assertEqual(self.cuts, 1)

    def test_a_broken_build_folder_is_copied_again_and_a_broken_entry_made_again(self):
        damages = {
            "file missing": lambda folder: os.remove(os.path.join(folder, "a-0.woff2")),
            "file changed": lambda folder: fonts.write_text(folder, "a-0.woff2", "cut X"),
            "manifest missing": lambda folder: os.remove(os.path.join(folder, fonts.MANIFEST)),
            "manifest garbled": lambda folder: fonts.write_text(folder, fonts.MANIFEST, "a-0.woff2\n"),
            "key missing": lambda folder: os.remove(os.path.join(folder, fonts.KEY_FILE)),
        }
        for what, damage in damages.items():
            with self.subTest(what):
                self.cuts = 0
                out = os.path.join(self.build, what)
                self.run_script(out)
                damage(out)
                self.run_script(out)
                self.assertEqual(self.cuts, 1)
                self.assertTrue(fonts.is_complete(out, self.key))
                damage(self.entry())
                damage(out)
                self.run_script(out)
                self.assertEqual(self.cuts, 2)
                self.assertTrue(fonts.is_complete(self.entry(), self.key))
                self.assertTrue(fonts.is_complete(out, self.key))
                self.assertEqual(self.read(out), "cut 2")
                self.assertEqual(os.listdir(self.root), [self.key])
                fonts.shutil.rmtree(self.entry())

    def test_a_build_that_publishes_second_keeps_the_first_entry(self):
        self.run_script(os.path.join(self.build, "fonts"))
        staged = os.path.join(self.root, ".late")
        os.makedirs(staged)
        fonts.write_text(staged, "a-0.woff2", "late")
        fonts.seal(staged, self.key)
        self.assertTrue(fonts.publish(staged, self.entry(), self.key))
        self.assertEqual(self.read(self.entry()), "cut 1")
        self.assertEqual(os.listdir(self.root), [self.key])

    def test_an_unwritable_cache_still_fills_the_build_folder(self):
        os.makedirs(os.path.dirname(self.root), exist_ok=True)
        fonts.write_text(os.path.dirname(self.root), "cache", "a file where the folder would be")
        out = os.path.join(self.build, "fonts")
        self.run_script(out)
        self.assertTrue(fonts.is_complete(out, self.key))
        self.assertEqual(self.read(out), "cut 1")
        self.assertEqual(sorted(os.listdir(self.build)), ["fonts"])


class CacheRoot(unittest.TestCase):
    def test_the_variable_then_xdg_then_home(self):
        cases = [
            ({"VELUMI_UI_FONT_CACHE": "/c", "XDG_CACHE_HOME": "/x", "HOME": "/h"}, "/c"),
            ({"VELUMI_UI_FONT_CACHE": "", "XDG_CACHE_HOME": "/x", "HOME": "/h"}, "/x/velumi/ui-fonts"),
            ({"XDG_CACHE_HOME": "", "HOME": "/h"}, "/h/.cache/velumi/ui-fonts"),
        ]
        for environment, expected in cases:
            with self.subTest(environment), mock.patch.dict(os.environ, environment, clear=True):
                self.assertEqual(fonts.cache_root(), expected)


class Slicing(unittest.TestCase):
    def test_a_point_two_slices_name_goes_to_the_first(self):
        parts = fonts.split_points({0x41, 0x131, 0x20AC, 0x20AD}, [[(0x41, 0x41), (0x20AC, 0x20AC)],
                                                                   [(0x100, 0x24F)], [(0x2070, 0x2BFF)]])
        self.assertEqual(parts, [[0x41, 0x20AC], [0x131], [0x20AD]])


if __name__ == "__main__":
    unittest.main()
