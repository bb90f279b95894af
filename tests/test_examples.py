"""The examples run and reach their own success criteria (on smaller problems)."""

import importlib.util
from pathlib import Path

import pytest

EXAMPLES = Path(__file__).resolve().parent.parent / "examples"


def load(name):
    spec = importlib.util.spec_from_file_location(name, EXAMPLES / f"{name}.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


@pytest.mark.parametrize("name, args", [("poisson_2d", (20,)), ("gmrf_fit", (12, 200, 3.0, 40))])
def test_example(name, args):
    assert load(name).main(*args) == 0
