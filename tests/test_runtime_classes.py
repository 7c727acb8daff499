"""Pickling helpers of compiled classes: checksums, the module unpickler, and
the refusal of classes with set-up arguments."""

import hashlib
import pickle

import pytest

import corvanthium._runtime_probe as probe


# ---------------------------------------------------------------------------
# Pickling helpers


def reference_checksums(names):
    data = names.encode()
    return tuple(int(getattr(hashlib, algo)(data).hexdigest()[:7], 16) for algo in ("sha256", "sha1", "md5"))


@pytest.mark.parametrize("names", ["x y", "_r _v epoch frame mass", ""])
def test_pickle_checksums(names):
    assert probe.pickle_checksums(names) == reference_checksums(names)


def test_pickling_through_module_unpickler():
    p = probe.Point()
    p.x, p.y = 1.5, -2.0
    p.label = "a"
    func, args = p.__reduce__()
    assert func is probe.__pyx_unpickle_Point
    assert args == (probe.Point, reference_checksums("x y")[0], (1.5, -2.0, {"label": "a"}))
    q = pickle.loads(pickle.dumps(p))
    assert (type(q), q.x, q.y, q.label) == (probe.Point, 1.5, -2.0, "a")


@pytest.mark.parametrize("other", [5, "x", object()])
def test_reduce_refuses_another_self(other):
    # Called unbound on another object, the method never reads it as a Point.
    with pytest.raises(TypeError) as info:
        probe.Point.__reduce__(other)
    assert str(info.value) == (f"descriptor '__reduce__' requires a 'corvanthium._runtime_probe.Point' object "
                               f"but received a '{type(other).__name__}'")


@pytest.mark.parametrize("which", [0, 1, 2])
def test_unpickler_accepts_each_checksum(which):
    q = probe.__pyx_unpickle_Point(probe.Point, reference_checksums("x y")[which], (3.0, 4.0))
    assert (q.x, q.y) == (3.0, 4.0)


def test_unpickler_refuses_other_checksum():
    with pytest.raises(pickle.PickleError) as info:
        probe.__pyx_unpickle_Point(probe.Point, 0x5, None)
    sha256, sha1, md5 = reference_checksums("x y")
    assert str(info.value) == f"Incompatible checksums (0x5 vs ({sha256:#x}, {sha1:#x}, {md5:#x}) = (x, y))"


def test_class_with_setup_arguments_refuses_pickling():
    with pytest.raises(TypeError) as info:
        pickle.dumps(probe.Sealed())
    assert str(info.value) == "no default __reduce__ due to non-trivial __cinit__"
