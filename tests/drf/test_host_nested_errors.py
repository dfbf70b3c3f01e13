"""Nested input that fails with brisal_core installed equals DRF's: the nested serializer's errors are its
field's error, and no field, validator, method or query of the nested serializer runs more often than in
DRF's own run (a list of nested serializers whose fields run Python code is validated by DRF whole)."""

import sys
import warnings

import pytest
from rest_framework import serializers

from tests.apps.hostapp.harness import differential, validate
from tests.apps.hostapp.models import Author

CALLS = []


def counted(value):
    CALLS.append(value)
    if value == "bad":
        raise serializers.ValidationError("counted says no")


class Inner(serializers.Serializer):
    author = serializers.PrimaryKeyRelatedField(queryset=Author.objects.all())
    count = serializers.IntegerField()
    note = serializers.CharField(required=False, validators=[counted])

    def validate_count(self, value):
        CALLS.append(("validate_count", value))
        return value


class Pure(serializers.Serializer):
    count = serializers.IntegerField()
    day = serializers.DateField(required=False)


class Outer(serializers.Serializer):
    inner = Inner(required=False)
    deeper = serializers.DictField(child=Inner(), required=False)
    many = Inner(many=True, required=False)
    listed = serializers.ListField(child=Inner(), required=False)
    pure_many = Pure(many=True, required=False)
    pure_listed = serializers.ListField(child=Pure(), required=False)


def cases(pk):
    good = {"author": pk, "count": 1, "note": "ok"}
    bad = {"author": pk, "count": "x", "note": "bad"}
    return {
        "nested fails": {"inner": bad},
        "nested fails, unknown key": {"inner": {"author": pk + 99, "count": 2}},
        "nested passes": {"inner": good},
        "many with a failing item": {"many": [good, bad, good]},
        "list of nested with a failing item": {"listed": [good, bad]},
        "dict of nested with a failing item": {"deeper": {"a": good, "b": bad}},
        "pure many with a failing item": {"pure_many": [{"count": 1}, {"count": "y", "day": "z"}]},
        "pure list with a failing item": {"pure_listed": [{"count": "y"}, {"count": 2}]},
    }


@pytest.mark.parametrize("case", list(cases(0)))
def test_nested_errors_equal_drf_with_the_same_calls(db, case):
    pk = Author.objects.create(name="a").pk
    data = cases(pk)[case]
    runs = []

    def call():
        del CALLS[:]
        out = validate(lambda: Outer(data=data))()
        runs.append(list(CALLS))
        return out

    differential(call)
    assert all(run == runs[0] for run in runs), runs


def _errors_as_dict_setting():
    from rest_framework import settings

    return "LIST_SERIALIZER_ERRORS_AS_DICT" in settings.DEFAULTS


@pytest.mark.filterwarnings("ignore::PendingDeprecationWarning")  # DRF 3.18's list form, when asked for
@pytest.mark.parametrize("as_dict", [None, True, False])
@pytest.mark.parametrize("language", ["en", "fr"])
def test_items_errors_of_a_pure_nested_list_are_reported_natively(db, as_dict, language):
    """A list of nested serializers whose plans run no Python code reports its items' errors itself, in
    the shape DRF's ListSerializer gives them (a list with {} for each valid item; with 3.18's
    LIST_SERIALIZER_ERRORS_AS_DICT, a dict by index); where DRF warns of the list form, DRF reports."""
    from django.test import override_settings
    from django.utils import translation

    if as_dict is not None and not _errors_as_dict_setting():
        pytest.skip("this DRF has no LIST_SERIALIZER_ERRORS_AS_DICT")
    payloads = [
        {"pure_many": [{"count": 1}, {"count": "y", "day": "z"}, {"count": 2}, {}]},
        {"pure_many": [{"count": 1, "day": "2024-01-02"}, {"count": 2}]},
        {"pure_many": [{"count": "a"}, {"count": "b"}], "inner": {"count": "c"}},
        {"pure_many": [{"count": 1}, "not a dict"]},
        {"pure_many": []},
    ]
    # DRF's ListSerializer.to_internal_value, counted by its calls (a profile hook: replacing the method
    # would make it a project's own, which keeps DRF's path)
    calls = []
    code = serializers.ListSerializer.to_internal_value.__code__

    def profile(frame, event, arg):
        if event == "call" and frame.f_code is code and type(frame.f_locals["self"].child) is Pure:
            calls.append("Pure")

    settings = {} if as_dict is None else {"REST_FRAMEWORK": {"LIST_SERIALIZER_ERRORS_AS_DICT": as_dict}}
    with override_settings(**settings), translation.override(language):
        for payload in payloads[:3]:
            differential(validate(lambda: Outer(data=payload)))
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            plain = Outer(data=payloads[0])
            assert not plain.is_valid()
        warned = any("list-based error format" in str(w.message) for w in caught)
        from tests.apps.hostapp.harness import accelerated

        with accelerated(eager=True):
            errors = Outer(data=payloads[0])
            sys.setprofile(profile)
            try:
                assert not errors.is_valid()
            finally:
                sys.setprofile(None)
        # Natively reported unless DRF warns of the list form (its warning names the caller's frame)
        assert calls == (["Pure"] if warned else []), calls
        assert errors.errors == plain.errors
        by_index = type(plain.errors["pure_many"]) is dict
        shown = errors.errors["pure_many"]
        assert (type(shown), sorted(shown) if by_index else len(shown)) == ((dict, [1, 3]) if by_index else (list, 4))
        for payload in payloads[3:]:
            differential(validate(lambda: Outer(data=payload)))


class WarnedItem(serializers.Serializer):
    count = serializers.IntegerField()


class WarnedList(serializers.Serializer):
    items = WarnedItem(many=True)
    name = serializers.CharField(required=False)


class WarnedDeeper(serializers.Serializer):
    inner = WarnedList()
    inners = WarnedList(many=True, required=False)


def _plain_drf_warns(make):
    """True when the installed DRF warns of the list form of a nested list's errors (decided by running it)."""
    from tests.apps.hostapp.harness import original

    with original(), warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        make()
    return any(issubclass(w.category, (DeprecationWarning, PendingDeprecationWarning)) for w in caught)


BAD = {"items": [{"count": 1}, {"count": "x"}]}
WARNED = {
    "a list among the fields": lambda: WarnedList(data=BAD).is_valid(),
    "a list in a nested serializer": lambda: WarnedDeeper(data={"inner": BAD}).is_valid(),
    "a list in a nested list": lambda: WarnedDeeper(data={"inner": {"items": []}, "inners": [BAD]}).is_valid(),
    "a mapping other than a dict": lambda: WarnedList(data=QueryDictLike(BAD)).is_valid(),
    "to_internal_value called directly": lambda: _twice(WarnedList(), BAD),
    "a many=True list at the top": lambda: WarnedItem(data=BAD["items"], many=True).is_valid(),
}


class QueryDictLike(dict):
    pass


def _twice(serializer, data):
    """The same instance twice: DRF's loop on its first use, compiled on its second."""
    for _ in range(2):
        with pytest.raises(serializers.ValidationError):
            serializer.to_internal_value(data)


@pytest.mark.parametrize("case", WARNED)
@pytest.mark.parametrize("eager", [True, False])
def test_the_list_form_warning_names_what_drf_names(eager, case):
    """DRF's warning of the list form of a nested list's errors (stacklevel=4) names the frame DRF's own
    stack has there (DRF's run_validation, or the caller of to_internal_value): filename, line and module
    equal, so a filter by module matches as with DRF."""
    from django.test import override_settings

    from tests.apps.hostapp.harness import accelerated, original

    make = WARNED[case]
    with override_settings(REST_FRAMEWORK={"LIST_SERIALIZER_ERRORS_AS_DICT": False}):
        if not _plain_drf_warns(make):
            pytest.skip("the installed DRF does not warn of the list form")
        seen = []
        for context in (original, lambda: accelerated(eager=eager)):
            with context():
                with warnings.catch_warnings(record=True) as caught:
                    warnings.simplefilter("always")
                    for _ in range(3):
                        make()
                seen.append([(w.category, str(w.message), w.filename, w.lineno) for w in caught])
                # A project's filter by the module the warning is attributed to
                module = caught[0].filename
                with warnings.catch_warnings():
                    warnings.simplefilter("ignore")
                    warnings.filterwarnings("error", category=caught[0].category,
                                            module="rest_framework.serializers")
                    try:
                        make()
                    except caught[0].category:
                        seen.append(("raised", module))
                    else:
                        seen.append(("not raised", module))
    assert seen[0] == seen[2] and seen[1] == seen[3]
    assert seen[0] and all(entry == seen[0][0] for entry in seen[0])
    if case != "to_internal_value called directly" and case != "a many=True list at the top":
        assert seen[1][0] == "raised" and seen[1][1].endswith("rest_framework/serializers.py")
