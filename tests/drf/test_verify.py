"""Verify mode: a difference planted in each entry point's native side is logged once per (class, entry point,
field), counted, answered with DRF's result (or DRF's exception), and raised in the test-run mode; without
one, verified calls give DRF's results, nested calls are compared once as part of the outer call, a request
body is read as often as DRF alone reads it, and the setting switches it on and off."""

import datetime as dt
import io
import logging

import pytest
from django.test import override_settings
from rest_framework import parsers, renderers, serializers
from rest_framework.exceptions import ErrorDetail, ValidationError

import brisal_core
from brisal_core import _accel, _verify
from brisal_core import verify as verify_tools
from tests.apps.hostapp.harness import accelerated, original, snapshot


class Item(serializers.Serializer):
    n = serializers.IntegerField()
    name = serializers.CharField()


class Order(serializers.Serializer):
    code = serializers.CharField()
    placed = serializers.DateTimeField()
    items = Item(many=True)


ITEM = f"{__name__}.Item"
ORDER = f"{__name__}.Order"
PLACED = dt.datetime(2024, 5, 1, 12, 30, tzinfo=dt.timezone.utc)
ORDER_VALUE = {"code": "A1", "placed": PLACED, "items": [{"n": i, "name": f"item {i}"} for i in range(5)]}


@pytest.fixture
def verifying():
    """Every entry point verified, differences returned as DRF's result (not raised); counts cleared."""
    saved = _verify._forced[0]  # a verified run of this suite (-p brisal_core.verify) keeps its own
    _verify.reset()
    with accelerated(eager=True):
        _verify.force(_verify.Config(1.0, _verify.ENTRY_POINTS, raise_=False))
        try:
            yield
        finally:
            _verify.force(saved)
            _verify.reset()


def _outcome(call):
    try:
        return ("ok", snapshot(call()))
    except Exception as exc:  # noqa: BLE001 - the exception is part of the outcome
        return ("raise", type(exc).__name__, snapshot(getattr(exc, "detail", str(exc))))


def _wrap(attr, change):
    """A replacement of _accel.<attr> (or of the extension's function) whose result `change` alters."""
    owner = _accel.native if attr in ("to_json", "from_json") else _accel
    real = getattr(owner, attr)

    def wrong(*args, **kwargs):
        return change(real(*args, **kwargs))

    return owner, attr, wrong


def _retyped(result):
    result = dict(result)
    result["n"] = str(result["n"])
    return result


def _renamed_second(result):
    result = list(result)
    result[1] = {**result[1], "name": "changed"}
    return result


def _reordered(result):
    return dict(reversed(list(result.items())))


def _recoded(exc_call):
    def validate(side, data):
        try:
            return exc_call(side, data)
        except ValidationError as exc:
            detail = {key: [ErrorDetail(str(error), code="wrong") for error in errors]
                      for key, errors in exc.detail.items()}
            raise ValidationError(detail) from None

    return validate


def _byte_changed(text):
    return text.replace(b"item 3", b"item 4")


def _float_n(value):
    return {**value, "n": float(value["n"])}


def _render(data):
    return renderers.JSONRenderer().render(data)


def _parse(body):
    return parsers.JSONParser().parse(io.BytesIO(body))


# entry point, what is altered, the altered function's replacement, the call, the class, the field
DIFFERENCES = [
    ("representation", "_represent", _retyped, lambda: Item({"n": 1, "name": "a"}).data, ITEM, "n"),
    ("list", "list_to_representation", _renamed_second, lambda: Item(ORDER_VALUE["items"], many=True).data, ITEM,
     "name"),
    ("validation", "_validate", _reordered,
     lambda: _validated(Item, {"n": "1", "name": "a"}), ITEM, ""),
    ("validation", "_validate", None, lambda: _validated(Item, {"n": "x", "name": "a"}), ITEM, "n"),
    ("render", "to_json", _byte_changed, lambda: _render(ORDER_VALUE["items"]), "rest_framework.renderers.JSONRenderer",
     ""),
    ("parse", "from_json", _float_n, lambda: _parse(b'{"n": 1, "name": "a"}'), "rest_framework.parsers.JSONParser",
     "n"),
]


def _validated(cls, data):
    serializer = cls(data=data)
    serializer.is_valid()
    return {"errors": serializer.errors, "validated": serializer.validated_data}


@pytest.mark.parametrize("entry, attr, change, call, cls, field", DIFFERENCES,
                         ids=[f"{row[0]}-{row[1]}-{i}" for i, row in enumerate(DIFFERENCES)])
def test_a_planted_difference_is_logged_counted_and_answered_by_drf(verifying, monkeypatch, caplog, entry, attr,
                                                                    change, call, cls, field):
    with original():
        expected = _outcome(call)
    if change is None:  # the native side's errors given another code
        monkeypatch.setattr(_accel, attr, _recoded(getattr(_accel, attr)))
    else:
        monkeypatch.setattr(*_wrap(attr, change))
    caplog.set_level(logging.WARNING, logger="brisal_core.verify")
    for _ in range(2):
        assert _outcome(call) == expected
    differences = brisal_core.stats()["verify"]["differences"]
    assert differences == {cls: {entry: {field: 2}}}
    records = [record for record in caplog.records if record.name == "brisal_core.verify"]
    assert len(records) == 1
    message = records[0].getMessage()
    assert f"in {cls} ({entry})" in message and "; DRF: " in message and "Django REST framework 3." in message

    _verify.force(_verify.Config(1.0, _verify.ENTRY_POINTS, raise_=True))
    with pytest.raises(_verify.VerifyError, match=f"in {cls} \\({entry}\\)"):
        call()


def test_the_native_side_raising_where_drf_does_not(verifying, monkeypatch, caplog):
    def refuse(side, data):
        raise ValidationError({"n": [ErrorDetail("no", code="no")]})

    monkeypatch.setattr(_accel, "_validate", refuse)
    with original():
        expected = _outcome(lambda: _validated(Item, {"n": "1", "name": "a"}))
    assert _outcome(lambda: _validated(Item, {"n": "1", "name": "a"})) == expected
    assert "brisal_core: raised ValidationError" in caplog.text


def test_verified_calls_agree_and_nested_calls_are_compared_once(verifying, caplog):
    caplog.set_level(logging.WARNING, logger="brisal_core.verify")
    body = _render(Order(ORDER_VALUE).data)
    calls = [
        lambda: Order(ORDER_VALUE).data,
        lambda: Order([ORDER_VALUE] * 4, many=True).data,
        lambda: _parse(body),
        lambda: _validated(Order, {"code": "B", "placed": "2024-05-01T12:30:00Z", "items": [{"n": "1", "name": "x"}]}),
        lambda: _validated(Order, {"code": "", "placed": "nope", "items": [{"n": "x"}]}),
    ]
    with original():
        expected = [_outcome(call) for call in calls]
    _verify.reset()
    assert [_outcome(call) for call in calls] == expected
    verified = brisal_core.stats()["verify"]
    assert verified["differences"] == {} and caplog.text == ""
    # One count per outer call: the nested Item list inside an Order is part of its comparison, and DRF's
    # side runs DRF's own loops for it (not the entry points again).
    assert verified["verified"] == {"representation": 1, "list": 1, "parse": 1, "validation": 2}


class CountingStream(io.BytesIO):
    def __init__(self, body):
        super().__init__(body)
        self.reads = 0

    def read(self, *args):
        self.reads += 1
        return super().read(*args)


def test_a_verified_parse_reads_the_request_body_as_drf_alone_does(verifying):
    body = b'{"n": 1, "name": "a"}'
    with original():
        drf_stream = CountingStream(body)
        expected = parsers.JSONParser().parse(drf_stream)
    stream = CountingStream(body)
    assert snapshot(parsers.JSONParser().parse(stream)) == snapshot(expected)
    assert stream.reads <= drf_stream.reads + 1  # the native side's check for the end, answered once
    assert brisal_core.stats()["verify"]["verified"] == {"parse": 1}


def test_data_holding_an_iterator_is_rendered_once(verifying):
    """A generator is used up by the side that reads it first: such a render is not verified, and gives what
    DRF gives."""
    def data():
        return {"items": (n for n in [1, 2, 3]), "more": [{"n": iter([4])}]}

    with original():
        expected = renderers.JSONRenderer().render(data())
    assert renderers.JSONRenderer().render(data()) == expected == b'{"items":[1,2,3],"more":[{"n":[4]}]}'
    assert brisal_core.stats()["verify"]["verified"] == {}


@pytest.mark.parametrize(
    "options, on, entry_points, raises",
    [
        ({}, False, None, None),
        ({"VERIFY": 0}, False, None, None),
        ({"VERIFY": 0.25}, True, set(_verify.DEFAULT_ENTRY_POINTS), False),
        ({"VERIFY": 1, "VERIFY_ENTRY_POINTS": ["validation"], "VERIFY_RAISE": True}, True, {"validation"}, True),
        ({"VERIFY": 1, "VERIFY_ENTRY_POINTS": []}, False, None, None),
        ({"VERIFY": 2}, False, None, None),  # invalid: off (brisal_core.E002 says so)
        ({"VERIFY": 1, "VERIFY_ENTRY_POINTS": ["loads"]}, False, None, None),
    ],
)
def test_the_setting_switches_verify_mode(options, on, entry_points, raises):
    assert _accel.VERIFY is None
    with override_settings(BRISAL_CORE=options):
        verifier = _accel.VERIFY
        assert (verifier is not None) == on
        if on:
            assert verifier.config.entry_points == entry_points and verifier.config.raise_ is raises
    assert _accel.VERIFY is None


def test_only_the_sampled_fraction_is_verified(monkeypatch):
    draws = iter([0.1, 0.9, 0.2, 0.7])
    monkeypatch.setattr(_verify.random, "random", lambda: next(draws))
    _verify.reset()
    with accelerated(eager=True), override_settings(BRISAL_CORE={"VERIFY": 0.5}):
        for _ in range(4):
            Item({"n": 1, "name": "a"}).data
    assert brisal_core.stats(reset=True)["verify"]["verified"] == {"representation": 2}


@pytest.mark.parametrize(
    "text, expected",
    [
        (None, _verify.DEFAULT_ENTRY_POINTS),
        ("all", _verify.ENTRY_POINTS),
        ("validation, parse", ("validation", "parse")),
        ("loads", ValueError),
    ],
)
def test_the_test_tools_entry_points(text, expected):
    if expected is ValueError:
        with pytest.raises(ValueError, match="unknown verify entry points loads"):
            verify_tools.start(text)
        return
    verify_tools.start(text)
    try:
        assert _accel.VERIFY.config.entry_points == frozenset(expected) and _accel.VERIFY.config.raise_
    finally:
        verify_tools.stop()
    assert _accel.VERIFY is None


@pytest.mark.parametrize(
    "native, reference, path",
    [
        ({"a": 1, "b": 2}, {"b": 2, "a": 1}, ()),
        ({"a": [1, 2.0]}, {"a": [1, 2]}, ("a", 1)),
        ({"a": 1.0}, {"a": 1.00}, None),
        ([ErrorDetail("x", code="a")], [ErrorDetail("x", code="b")], (0,)),
        ({"t": PLACED}, {"t": PLACED.astimezone(dt.timezone(dt.timedelta(hours=2)))}, ("t",)),
        ((1, 2), [1, 2], ()),
        (b"[1,2]", b"[1,3]", ()),
        (float("nan"), float("nan"), None),
    ],
)
def test_difference(native, reference, path):
    found = _verify.difference(native, reference)
    assert (found[0] if found else None) == path


def test_loading_is_verified_instance_by_instance(db, monkeypatch, caplog):
    """Each row made by the loader and by Django's own from_db (with Django's Model.__init__): the same
    instances, every receiver and __init__ run on each side; a planted difference is logged, counted and
    answered by Django's instance."""
    from django.db.models import signals

    from brisal_core import _loading
    from tests.apps.loadapp.models import CALLS, Device, Site

    site = Site.objects.create(name="a site")
    for index in range(3):
        Device.objects.create(name=f"device {index}", site=site)
    seen = []

    def receiver(sender, instance, **kwargs):
        seen.append(instance.__dict__.get("name"))

    signals.post_init.connect(receiver, sender=Device)
    try:
        with accelerated(eager=True), override_settings(BRISAL_CORE={"MODEL_LOADING": "all"}):
            _verify.reset()
            _verify.force(_verify.Config(1.0, ["loading"], raise_=False))
            try:
                CALLS.clear()
                names = [device.name for device in Device.objects.order_by("id")]
                assert names == ["device 0", "device 1", "device 2"]
                assert seen == [name for name in names for _ in (1, 2)]  # each side sent post_init
                assert brisal_core.stats()["verify"] == {"verified": {"loading": 3}, "differences": {}}
                built = _loading.INIT.built
                django_from_db = _loading.DJANGO_FROM_DB

                def planted(cls, *args, **kwargs):
                    obj = django_from_db(cls, *args, **kwargs)
                    obj.status = "planted"
                    return obj

                monkeypatch.setattr(_loading, "DJANGO_FROM_DB", planted)
                with caplog.at_level(logging.WARNING, logger="brisal_core.verify"):
                    statuses = [device.status for device in Device.objects.order_by("id")]
                assert statuses == ["planted"] * 3 and _loading.INIT.built == built + 3
                assert brisal_core.stats()["verify"]["differences"] == {
                    f"{Device.__module__}.Device": {"loading": {"attributes": 3}}}
                assert len([r for r in caplog.records if r.name == "brisal_core.verify"]) == 1
            finally:
                _verify.force(None)
                _verify.reset()
    finally:
        signals.post_init.disconnect(receiver, sender=Device)
