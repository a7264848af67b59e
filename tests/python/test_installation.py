"""The installed distribution: where the modules, the libraries and the plug-in are loaded from,
and what its metadata says."""
import re
from importlib import metadata
from pathlib import Path

import plexo
import vexa


def _mapped_files():
    files = set()
    with open("/proc/self/maps", encoding="utf-8") as maps:
        for line in maps:
            fields = line.split(maxsplit=5)
            if len(fields) == 6 and fields[5].startswith("/"):
                files.add(Path(fields[5].strip()))
    return files


def test_modules_libraries_and_plugin_are_all_loaded_from_the_installed_package(orvek):
    # On a build tree (PLEXO_PYTHON_PATH, PLEXO_PLUGIN_PATH) this fails by design: it checks an
    # installation.
    from plexo import remote
    root = Path(plexo.__file__).resolve().parent.parent
    assert Path(vexa.__file__).resolve().parent.parent == Path(remote.__file__).resolve().parent.parent == root
    mapped = _mapped_files()
    expected = [root / "_plexo.abi3.so", root / "vexa" / "_vexa.abi3.so", root / "plexo" / "_remote.abi3.so",
                root / "plexo" / "libvexa.so.1", root / "plexo" / "libplexo.so.1",
                root / "plexo" / "libplexo-remote.so.1", root / "plexo" / "plugins" / "libplexo-orvek.so"]
    assert [path for path in expected if path not in mapped] == []
    ours = [path for path in mapped if re.match(r"(_vexa|_plexo|_remote|libvexa|libplexo)\b", path.name)]
    assert sorted(str(path) for path in ours if root not in path.parents) == []


def test_distribution_metadata_names_version_dependencies_and_command():
    assert metadata.version("plexo") == plexo.__version__ == plexo.cvar.PLEXO_VERSION_STRING
    requires = metadata.requires("plexo")
    assert any(re.match(r"numpy\b", r) and "extra" not in r for r in requires)
    for name in ("dask", "distributed"):
        assert any(re.match(name + r"\b", r) and 'extra == "dask"' in r for r in requires)
    # The command line and its formats write ORVEK without dask.
    for extra in ("cli", "tiff", "hdf5", "zarr", "mhd", "nrrd"):
        assert not [r for r in requires if re.match(r"dask\b", r) and f'extra == "{extra}"' in r], extra
    assert metadata.metadata("plexo")["License-Expression"]
    scripts = [e for e in metadata.entry_points(group="console_scripts") if e.name == "plexo"]
    assert [e.value for e in scripts] == ["plexo.cli:main"]
