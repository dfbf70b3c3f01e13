"""Strict comparison of outputs: values, exact types (dict subclasses DRF returns excepted) and key order."""

_MAPPINGS = (dict,)


def _kind(value):
    if isinstance(value, _MAPPINGS):
        return "mapping"
    if isinstance(value, list):
        return "sequence"
    if isinstance(value, tuple):
        return "tuple"
    return type(value)


def first_difference(expected, got, path="$"):
    """Returns None when `got` equals `expected` exactly, or a short description of the first difference.

    Mappings compare by key order too; DRF's ReturnDict/ReturnList and OrderedDict count as dict/list,
    since they are the containers DRF hands back, not a difference in the data.
    """
    ek, gk = _kind(expected), _kind(got)
    if ek != gk:
        return f"{path}: type {type(got).__name__} != {type(expected).__name__}"
    if ek == "mapping":
        if list(expected) != list(got):
            return f"{path}: keys {list(got)[:8]} != {list(expected)[:8]}"
        for k in expected:
            d = first_difference(expected[k], got[k], f"{path}.{k}")
            if d:
                return d
        return None
    if ek in ("sequence", "tuple"):
        if len(expected) != len(got):
            return f"{path}: length {len(got)} != {len(expected)}"
        for i, (e, g) in enumerate(zip(expected, got)):
            d = first_difference(e, g, f"{path}[{i}]")
            if d:
                return d
        return None
    if expected != got or (isinstance(expected, float) and repr(expected) != repr(got)):
        return f"{path}: {got!r:.60} != {expected!r:.60}"
    return None
