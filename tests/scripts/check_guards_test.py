#!/usr/bin/env python3
"""The guard check on small planted trees: guards that follow the path pass;
a guard naming an old path, a stale #define or #endif comment, a header
without a guard and two paths giving one guard fail; --fix repairs what it
can."""

import os
import subprocess
import sys
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(__file__), '..', '..', 'scripts', 'check_guards.py')


def guarded(guard, define=None, endif=None, body='int f();\n'):
    return '// A header.\n#ifndef %s\n#define %s\n\n%s\n#endif  // %s\n' % (
        guard, define or guard, body, endif or guard)


class CheckGuardsTest(unittest.TestCase):

    def tree(self, files):
        root = tempfile.mkdtemp()
        for rel, text in files.items():
            path = os.path.join(root, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, 'w') as f:
                f.write(text)
        return root

    def run_check(self, root, files, *extra):
        return subprocess.run([sys.executable, SCRIPT, '--root', root, *extra, *files],
                              capture_output=True, text=True)

    def test_guards_from_paths_pass(self):
        files = {
            'src/runtime/looper/easy_looper.h': guarded('REDEZUR_RUNTIME_LOOPER_EASY_LOOPER_H'),
            'include/redezur/conv_event.h': guarded('REDEZUR_CONV_EVENT_H'),
            'tests/testing/base/temp-dir.h': guarded('REDEZUR_TESTS_TESTING_BASE_TEMP_DIR_H'),
            'bench/floor_loop.h': guarded('REDEZUR_BENCH_FLOOR_LOOP_H'),
        }
        r = self.run_check(self.tree(files), list(files))
        self.assertEqual(r.returncode, 0, r.stderr)

    def test_wrong_guards_fail(self):
        path = 'src/runtime/looper/easy_looper.h'
        want = 'REDEZUR_RUNTIME_LOOPER_EASY_LOOPER_H'
        cases = [
            # the guard of the path before the folder moved
            (guarded('REDEZUR_RUNTIME_EASY_LOOPER_H'), 'guard REDEZUR_RUNTIME_EASY_LOOPER_H'),
            (guarded(want, define='REDEZUR_RUNTIME_EASY_LOOPER_H'), 'does not repeat'),
            (guarded(want, endif='REDEZUR_RUNTIME_EASY_LOOPER_H'), 'does not repeat'),
            ('#pragma once\nint f();\n', 'no #ifndef'),
            # a guard that does not wrap the whole header
            ('int g();\n' + guarded(want), 'no #ifndef'),
        ]
        for text, message in cases:
            with self.subTest(message=message, text=text):
                r = self.run_check(self.tree({path: text}), [path])
                self.assertEqual(r.returncode, 1)
                self.assertIn(path, r.stderr)
                self.assertIn(message, r.stderr)

    def test_two_paths_with_one_guard_fail(self):
        guard = 'REDEZUR_RUNTIME_UTIL_X_Y_H'
        files = {'src/runtime/util_x/y.h': guarded(guard),
                 'src/runtime/util/x_y.h': guarded(guard)}
        r = self.run_check(self.tree(files), list(files))
        self.assertEqual(r.returncode, 1)
        self.assertIn('one guard for', r.stderr)
        # --fix cannot help: the guard is already the one both paths give
        r = self.run_check(self.tree(files), list(files), '--fix')
        self.assertEqual(r.returncode, 1)

    def test_fix_rewrites_all_three_lines_and_keeps_the_body(self):
        path = 'src/transport/net/socket.h'
        old = 'REDEZUR_TRANSPORT_SOCKET_H'
        new = 'REDEZUR_TRANSPORT_NET_SOCKET_H'
        body = '#ifndef SOME_OTHER\n#define SOME_OTHER 1\n#endif\nint f();\n'
        root = self.tree({path: guarded(old, body=body)})
        r = self.run_check(root, [path], '--fix')
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(os.path.join(root, path)) as f:
            self.assertEqual(f.read(), guarded(new, body=body))
        r = self.run_check(root, [path])
        self.assertEqual(r.returncode, 0, r.stderr)


if __name__ == '__main__':
    unittest.main()
