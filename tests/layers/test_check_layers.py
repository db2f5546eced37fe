"""The layer checker on small trees of its own, and on the real src/."""
import pathlib
import sys
import tempfile
import unittest

sys.path.insert(0, str(pathlib.Path(__file__).parent))
import check_layers  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parents[2]
FLOORS = """<!-- floors -->
```
core
queue
queue/local  queue/jetstream
main.cpp
```
<!-- /floors -->
"""


class CheckLayersTest(unittest.TestCase):
    def check(self, files):
        with tempfile.TemporaryDirectory() as folder:
            src = pathlib.Path(folder)
            for name, text in files.items():
                (src / name).parent.mkdir(parents=True, exist_ok=True)
                (src / name).write_text(text)
            return check_layers.violations(check_layers.read_floors(FLOORS), src)

    def test_cases(self):
        cases = [
            ("own and lower floors", {"queue/local/q.cpp": '#include "queue/local/q.h"\n#include "queue/m.h"\n'
                                                            '#include "core/e.h"\n#include <string>\n'}, []),
            ("main includes anything", {"main.cpp": '#include "queue/jetstream/j.h"\n'}, []),
            ("upward", {"core/e.h": '#include "queue/m.h"\n'},
             ["core/e.h: includes queue/m.h from a higher floor (queue)"]),
            ("sideways", {"queue/jetstream/j.cpp": '#include "queue/local/q.h"\n'},
             ["queue/jetstream/j.cpp: includes queue/local/q.h from a folder of the same floor (queue/local)"]),
            ("into main", {"queue/m.cpp": ' #  include "main.h"\n#include "x/y.h"\n'},
             ["queue/m.cpp: includes x/y.h, whose folder is on no floor"]),
            ("unlisted folder", {"tools/t.cpp": ""}, ["tools/t.cpp: folder tools is on no floor"]),
        ]
        for name, files, expected in cases:
            with self.subTest(name):
                self.assertEqual(self.check(files), expected)

    def test_the_tree_keeps_the_rule(self):
        floors = check_layers.read_floors((ROOT / "README.md").read_text())
        self.assertEqual(check_layers.violations(floors, ROOT / "src"), [])


if __name__ == "__main__":
    unittest.main()
