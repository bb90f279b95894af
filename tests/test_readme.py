"""The README's Python examples run as they are written, in order."""

import re
from pathlib import Path

README = Path(__file__).resolve().parent.parent / "README.md"


def test_readme_python_blocks_run():
    blocks = re.findall(r"```python\n(.*?)```", README.read_text(), re.S)
    assert len(blocks) >= 3
    namespace = {}
    exec(compile("\n".join(blocks), str(README), "exec"), namespace)
    assert abs(float(namespace["ld"]) - 2.3978952727983707) < 1e-12  # ln 11
