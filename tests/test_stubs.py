"""The package's type stubs and documentation agree with the runtime."""

import inspect
import re
import subprocess
import sys
from pathlib import Path

import pytest

import zem
from zem import _core

ROOT = Path(__file__).resolve().parents[1]


# Layers over optional extras: stubtest imports every module, so a module
# whose extra is not installed is left out (the suite runs without extras
# against the installed wheel too).
OPTIONAL_LAYERS = {"zem.dask": "distributed", "zem._threadpool": "threadpoolctl"}


def test_stubtest_finds_no_difference_between_stubs_and_runtime(tmp_path):
    import importlib.util

    missing = [mod for mod, dep in OPTIONAL_LAYERS.items() if importlib.util.find_spec(dep) is None]
    allowlist = tmp_path / "allowlist.txt"
    # The corpus classes' static `open` functions are bound to their class (it
    # leads them to the module's state); stubtest takes any builtin bound to a
    # type for a classmethod. Their signatures are checked below.
    bound_static = ["zem._core.PyZemFile.open", "zem._core.PyZemSearcher.open"]
    allowlist.write_text("".join(f"{name}\n" for name in missing + bound_static))
    proc = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", "zem", "--mypy-config-file", str(tmp_path / "none.ini"),
         "--allowlist", str(allowlist)],
        cwd=ROOT, capture_output=True, text=True, timeout=300,
        env={**__import__("os").environ, "MYPY_CACHE_DIR": str(ROOT / "build" / "mypy_cache")},
    )
    assert proc.returncode == 0, proc.stdout + proc.stderr


@pytest.mark.parametrize("cls", ["PyZemFile", "PyZemSearcher"])
def test_bound_static_methods_match_their_stubs(cls):
    import ast

    tree = ast.parse((ROOT / "python" / "zem" / "_core.pyi").read_text())
    [stub] = [f for c in tree.body if isinstance(c, ast.ClassDef) and c.name == cls
              for f in c.body if isinstance(f, ast.FunctionDef) and f.name == "open"]
    assert [d.id for d in stub.decorator_list] == ["staticmethod"]
    runtime = inspect.signature(getattr(_core, cls).open).parameters.values()
    assert [p.name for p in runtime] == [a.arg for a in stub.args.args]
    with_default = [p.name for p in runtime if p.default is not inspect.Parameter.empty]
    first_default = len(stub.args.args) - len(stub.args.defaults)
    assert with_default == [a.arg for a in stub.args.args[first_default:]]


def _public_members():
    for cname in dir(_core):
        cls = getattr(_core, cname)
        if not isinstance(cls, type) or cname.startswith("_"):
            continue
        yield cname, cls
        for attr, member in vars(cls).items():
            if not attr.startswith("_"):
                yield f"{cname}.{attr}", member
    for fname in dir(_core):
        fn = getattr(_core, fname)
        if callable(fn) and not isinstance(fn, type) and not fname.startswith("_"):
            yield fname, fn
    for name in ("DensityClassifier", "BridgeAnalysis", "BridgePersistence", "MultiResolutionAnalysis"):
        cls = getattr(zem, name)
        yield name, cls
        for attr in dir(cls):  # inherited members included
            if not attr.startswith("_"):
                yield f"{name}.{attr}", inspect.getattr_static(cls, attr)


MEMBERS = list(_public_members())


@pytest.mark.parametrize("label,member", MEMBERS, ids=[m[0] for m in MEMBERS])
def test_every_public_member_has_a_docstring(label, member):
    doc = inspect.getdoc(member) if not isinstance(member, (property,)) else member.__doc__
    if hasattr(member, "__text_signature__") and member.__doc__:
        doc = member.__doc__  # builtins: the text after the signature line
    assert doc and doc.strip(), label


# Names a user of zem cannot look up: other code bases' classes and
# functions, or documentation this package does not ship.
FOREIGN = re.compile(r"LazyIndex|_resolve_nprobe|struct docs|sklearn PCA|Rust|pyo3", re.I)


@pytest.mark.parametrize("label,member", MEMBERS, ids=[m[0] for m in MEMBERS])
def test_no_docstring_names_what_zem_does_not_have(label, member):
    assert not FOREIGN.search(member.__doc__ or ""), label


def test_version_comes_from_the_package_metadata():
    from importlib import metadata

    assert zem.__version__ == metadata.version("zem")
    assert re.fullmatch(r"\d+\.\d+\.\d+.*", zem.__version__)


def test_version_falls_back_to_pyproject_when_not_installed(monkeypatch):
    from importlib import metadata

    if Path(zem.__file__).resolve().parents[2] != ROOT:
        pytest.skip("zem is not imported from this source tree (a staged or installed copy)")

    def missing(name):
        raise metadata.PackageNotFoundError(name)

    monkeypatch.setattr(metadata, "version", missing)
    declared = re.search(r'^version\s*=\s*"([^"]+)"', (ROOT / "pyproject.toml").read_text(), re.M)
    assert zem._package_version() == declared.group(1)
