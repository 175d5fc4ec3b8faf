#!/usr/bin/env python3
"""The include check on small planted trees: a clean one passes, a bad include,
a cycle in the table and a file outside every library fail."""

import os
import subprocess
import sys
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(__file__), '..', '..', 'scripts', 'check_includes.py')

RULES = '\n'.join([
    'redezur_base|base||Threads::Threads',
    'redezur_net|net||redezur_base,OpenSSL::SSL',
    'redezur_app|app|app/engine|redezur_net',
    'redezur_engine|app/engine||redezur_app',
]) + '\n'


class CheckIncludesTest(unittest.TestCase):

    def tree(self, files, rules=RULES):
        root = tempfile.mkdtemp()
        for rel, text in files.items():
            path = os.path.join(root, 'src', rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, 'w') as f:
                f.write(text)
        with open(os.path.join(root, 'rules.txt'), 'w') as f:
            f.write(rules)
        return root

    def run_check(self, root):
        return subprocess.run([sys.executable, SCRIPT, '--root', root, '--rules',
                               os.path.join(root, 'rules.txt'), '--graph'],
                              capture_output=True, text=True)

    CLEAN = {
        'base/log.h': '#include <string>\n',
        'net/socket.h': '#include "base/log.h"\n',
        'app/client.cc': '#include "net/socket.h"\n#include "base/log.h"\n#include "redezur/api.h"\n',
        'app/engine/engine.cc': '#include "app/client.h"\n#include "base/log.h"\n',
        'app/client.h': '',
    }

    def test_clean_tree_passes_and_prints_levels(self):
        r = self.run_check(self.tree(self.CLEAN))
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn('level 0: redezur_base', r.stdout)
        self.assertIn('level 3: redezur_engine', r.stdout)

    def test_planted_bad_includes_fail(self):
        cases = [
            # a lower library reaching up
            ('base/log.cc', '#include "net/socket.h"\n', 'net/socket.h" of redezur_net'),
            # a library reaching into the engine above it
            ('net/socket.cc', '\n#include "app/engine/engine.h"\n', 'socket.cc:2:'),
            # the excluded folder belongs to its own library, not to its parent's
            ('app/client2.cc', '#include "app/engine/engine.h"\n', 'which redezur_app'),
        ]
        for rel, text, expected in cases:
            with self.subTest(rel=rel):
                files = dict(self.CLEAN)
                files[rel] = text
                files['app/engine/engine.h'] = ''
                r = self.run_check(self.tree(files))
                self.assertEqual(r.returncode, 1, r.stdout)
                self.assertIn(expected, r.stderr)

    def test_cycle_in_table_fails(self):
        rules = RULES.replace('redezur_base|base||Threads::Threads', 'redezur_base|base||redezur_app')
        r = self.run_check(self.tree(self.CLEAN, rules))
        self.assertEqual(r.returncode, 1)
        self.assertIn('cycle', r.stderr)

    def test_file_outside_every_library_fails(self):
        files = dict(self.CLEAN)
        files['stray/thing.cc'] = ''
        r = self.run_check(self.tree(files))
        self.assertEqual(r.returncode, 1)
        self.assertIn('src/stray/thing.cc: in no library', r.stderr)


if __name__ == '__main__':
    unittest.main()
