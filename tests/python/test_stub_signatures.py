"""The hand-written stubs of the native modules against the signatures
pybind11 records in each function's docstring.

stubtest sees which names exist, but cannot see the parameters of a pybind11
function (there is no __text_signature__ to read), so a renamed argument, a
new default or a changed return type would pass it.  These tests compare
parameter names and order, defaults and return types.  Parameter types are
not compared: the stubs are deliberately narrower than pybind11's
``collections.abc.Buffer`` and ``SupportsInt``.
"""

import ast
import importlib
import re
import textwrap
from pathlib import Path

import pytest

PYTHON_ROOT = Path(__file__).resolve().parents[2] / "python"
NATIVE_STUBS = {
    "_vantorel": PYTHON_ROOT / "_vantorel.pyi",
    "vantorel._index": PYTHON_ROOT / "vantorel" / "_index.pyi",
}
# Dotted prefixes such as "numpy.typing." or "np.": the stubs and pybind11
# spell the same type with different module paths.
QUALIFIER = re.compile(r"\b(?:[A-Za-z_]\w*\.)+")


def stub_functions(module_name):
    """(class name, function definition) of every method in the stub."""
    tree = ast.parse(NATIVE_STUBS[module_name].read_text())
    return [
        (node.name, item)
        for node in tree.body
        if isinstance(node, ast.ClassDef)
        for item in node.body
        if isinstance(item, ast.FunctionDef)
    ]


def runtime_signature(function):
    """pybind11's signature line of a native function, parsed as a def."""
    line = function.__doc__.splitlines()[0]
    # A property getter's line has no name: "(arg0: ...) -> int".
    source = f"def {line if line[0] != '(' else 'getter' + line}: ..."
    return ast.parse(source).body[0]


def plain_type(annotation):
    return QUALIFIER.sub("", ast.unparse(annotation))


def signature_mismatches(stub, runtime):
    """What differs between a stub definition and pybind11's signature."""
    problems = []
    # The first parameter is self, which pybind11 may call arg0.
    stub_names = [a.arg for a in stub.args.args[1:]]
    runtime_names = [a.arg for a in runtime.args.args[1:]]
    if stub_names != runtime_names:
        problems.append(f"parameters {stub_names} != {runtime_names}")
    stub_defaults = [ast.literal_eval(d) for d in stub.args.defaults]
    runtime_defaults = [ast.literal_eval(d) for d in runtime.args.defaults]
    if stub_defaults != runtime_defaults:
        problems.append(f"defaults {stub_defaults} != {runtime_defaults}")
    stub_returns, runtime_returns = plain_type(stub.returns), plain_type(runtime.returns)
    # pybind11 names only the container for a tuple or dict it builds.
    if "[" not in runtime_returns:
        stub_returns = stub_returns.split("[")[0]
    if stub_returns != runtime_returns:
        problems.append(f"returns {stub_returns} != {runtime_returns}")
    return problems


def runtime_function(module_name, class_name, stub):
    member = getattr(getattr(importlib.import_module(module_name), class_name), stub.name)
    is_property = any(ast.unparse(d) == "property" for d in stub.decorator_list)
    return member.fget if is_property else member


@pytest.mark.parametrize(
    "module_name, class_name, stub",
    [
        pytest.param(module_name, class_name, stub, id=f"{module_name}.{class_name}.{stub.name}")
        for module_name in NATIVE_STUBS
        for class_name, stub in stub_functions(module_name)
    ],
)
def test_stub_matches_the_native_signature(module_name, class_name, stub):
    runtime = runtime_signature(runtime_function(module_name, class_name, stub))
    assert signature_mismatches(stub, runtime) == []


@pytest.mark.parametrize(
    "method, drift",
    [
        ("encode", ("x: _Float32In", "vector: _Float32In")),
        ("__init__", ("bits_per_coord: int = 4", "bits_per_coord: int = 8")),
        ("__init__", ("num_threads: int = 0,", "")),
        ("distance", ("-> float:", "-> NDArray[np.float32]:")),
        ("prepare_query", ("-> PreparedQuery:", "-> VantorelSpace:")),
    ],
    ids=["renamed", "default", "dropped", "return type", "return class"],
)
def test_drifted_stub_is_caught(method, drift):
    old, new = drift
    source = NATIVE_STUBS["_vantorel"].read_text()
    (stub,) = [f for c, f in stub_functions("_vantorel") if c == "VantorelSpace" and f.name == method]
    text = textwrap.dedent(ast.get_source_segment(source, stub, padded=True))
    assert old in text
    drifted = ast.parse(text.replace(old, new, 1)).body[0]
    runtime = runtime_signature(runtime_function("_vantorel", "VantorelSpace", stub))
    assert signature_mismatches(drifted, runtime) != []
