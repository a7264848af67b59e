"""Every function of _plexo (and of plexo._remote) called with wrong arguments: Python exceptions
only, never a crash, and no memory that grows with repeated calls."""
import pytest

# The snippet runs in a child interpreter, so that a crash is reported as a failure of this test
# instead of ending the suite. It prints how many calls raised and how many returned.
SWEEP = r'''
import importlib, _plexo, plexo, vexa
module = importlib.import_module("%(module)s")
bad = %(values)s
names = sorted(n for n in dir(module) if callable(getattr(module, n)) and not n.startswith("_"))
names = [n for n in names if not n.startswith("Swig")]
raised = returned = 0
for name in names:
    function = getattr(module, name)
    for value in bad:
        for count in range(0, 6):
            try:
                function(*([value] * count))
                returned += 1
            except Exception:
                raised += 1
print(len(names), raised, returned)
'''


@pytest.mark.parametrize("module, count", [("_plexo", 74), ("plexo._remote", 38)])
def test_every_function_with_wrong_arguments_raises_and_never_crashes(run_python, module, count):
    # Strings a call may take for a URL: none may reach a server (ftp: is no scheme of ours).
    values = "[None, b'ORVEK', 1.5, 2**70, -(2**70), '\\udc80', object(), [None], {}, (), 3.0e300, True, 'ftp://x/y']"
    out = run_python(SWEEP % {"values": values, "module": module})
    # Re-registering a class with a wrong object (X_swigregister(None)) makes later results
    # unfreeable, which the runtime reports on stdout: the counts are the last line.
    functions, raised, returned = map(int, out.strip().splitlines()[-1].split())
    assert functions == count
    assert raised > 0
    # Calls without arguments (init, new_..., Versioning_...) and deletes of None may return.
    assert returned < raised


LEAK_CHECK = r'''
import gc, os, _plexo, plexo, vexa

def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")

def calls():
    for function, args in [
        (_plexo.open_view, ("/nonexistent/a.orvek",)),
        (_plexo.open_view, ("/nonexistent/a.orvek", "ORVEK", plexo.GeneralOptions())),
        (_plexo.read_image_from_uri, ("ftp://example.invalid/a.orvek",)),
        (_plexo.format_from_extension, ("unknown-extension",)),
        (_plexo.OptionMap_at, (plexo.OptionMap(), "missing")),
        (_plexo.write_view, (None, "\udc80")),
        (_plexo.open_view, (b"bytes",)),
        (_plexo.StackReader__read_image_from_uri_list_without_dim, (["a", 5], 2, plexo.GeneralOptions())),
        (_plexo.VersionInfo_major_set, (plexo.VersionInfo(), 2**40)),
    ]:
        try:
            function(*args)
        except Exception:
            pass

for _ in range(2000):
    calls()
gc.collect()
before = rss()
for _ in range(20000):
    calls()
gc.collect()
print(rss() - before)
'''


def test_repeated_failing_calls_do_not_grow_memory(run_python):
    growth = int(run_python(LEAK_CHECK).strip().splitlines()[-1])
    assert growth < 4 * 1024 * 1024, f"memory grew by {growth} bytes over 180,000 failing calls"
