"""install(), uninstall(), the Django app, the mixin, compile_serializer() and explain()."""


import pytest
from django.test import override_settings
from rest_framework import parsers, renderers, serializers

import brisal_core
from brisal_core.serializers import AcceleratedListSerializer, AcceleratedSerializerMixin
from tests.apps.hostapp.harness import differential, original
from tests.apps.hostapp.seed import seed
from tests.apps.hostapp.models import Book
from tests.apps.hostapp.serializers import BookSerializer, InputSerializer
from tests.support.subproc import run_python

PATCHED = [
    (serializers.Serializer, "to_representation"),
    (serializers.Serializer, "to_internal_value"),
    (serializers.ListSerializer, "to_representation"),
    (renderers.JSONRenderer, "render"),
    (parsers.JSONParser, "parse"),
]


def _methods():
    return [owner.__dict__[name] for owner, name in PATCHED]


def test_install_is_idempotent_and_uninstall_restores_drf_exactly():
    with original():
        drf = _methods()
        assert not brisal_core.is_installed()
        brisal_core.install()
        brisal_core.install()
        assert brisal_core.is_installed()
        patched = _methods()
        assert all(a is not b for a, b in zip(drf, patched))
        assert serializers.ModelSerializer.to_representation is patched[0]
        brisal_core.uninstall()
        brisal_core.uninstall()
        assert not brisal_core.is_installed()
        assert _methods() == drf
        assert all(m.__module__.startswith("rest_framework") for m in _methods())


def _run(code):
    return run_python(code, cwd=str(_root())).strip()


def _root():
    import pathlib

    return pathlib.Path(__file__).resolve().parents[2]


SETTINGS = """
import django
from django.conf import settings
settings.configure(INSTALLED_APPS=["rest_framework", "brisal_core"], DATABASES={}, USE_TZ=True, {extra})
django.setup()
import brisal_core
from rest_framework import serializers
print(brisal_core.is_installed(), brisal_core.is_configured(),
      serializers.Serializer.to_representation.__module__)
"""


@pytest.mark.parametrize(
    "extra,expected",
    [
        ("", "True True brisal_core._accel"),
        ('BRISAL_CORE={"INSTALL": False}', "False False rest_framework.serializers"),
        ('BRISAL_CORE={"INSTALL": True}', "True True brisal_core._accel"),
    ],
)
def test_django_app_installs_at_start_up(extra, expected):
    assert _run(SETTINGS.replace("{extra}", extra)) == expected


def test_import_without_django_configures_nothing():
    out = _run("""
        import sys
        import brisal_core
        print(brisal_core.is_configured(), brisal_core.is_installed(), "django" in sys.modules,
              "rest_framework" in sys.modules, brisal_core.CompiledSerializer([], []))
    """)
    assert out == "False False False False CompiledSerializer(read_fields=0, write_fields=0)"


class MixinInput(AcceleratedSerializerMixin, InputSerializer):
    pass


class MixinBook(AcceleratedSerializerMixin, BookSerializer):
    pass


@pytest.fixture
def books(db):
    return seed(4)


def test_mixin_without_global_install(books):
    with original():
        ser = MixinBook(Book.objects.order_by("id"), many=True)
        assert type(ser) is AcceleratedListSerializer
        expected = BookSerializer(Book.objects.order_by("id"), many=True).data
        assert ser.data == expected
        ser = MixinInput(data={"text": "abc", "count": "4"})
        assert ser.is_valid() and ser.validated_data == {"text": "abc", "count": 8, "defaulted": 7,
                                                         "hidden": "hidden-value"}
        assert not brisal_core.is_installed()
    differential(lambda: MixinBook(Book.objects.order_by("id"), many=True).data)


def test_compile_serializer_is_kept_per_instance():
    a, b = InputSerializer(), InputSerializer()
    assert brisal_core.compile_serializer(a) is brisal_core.compile_serializer(a)
    assert brisal_core.compile_serializer(a) is not brisal_core.compile_serializer(b)
    many = InputSerializer(many=True)
    assert brisal_core.compile_serializer(many) is brisal_core.compile_serializer(many.child)


def test_settings_change_is_seen_by_new_instances():
    class Moment(serializers.Serializer):
        at = serializers.DateTimeField()

    assert brisal_core.compile_serializer(Moment()).describe()["read"]["at"] == ("attrs", "datetime")
    with override_settings(REST_FRAMEWORK={"DATETIME_FORMAT": "%Y"}):
        assert brisal_core.compile_serializer(Moment()).describe()["read"]["at"] == ("attrs", "python")
    assert brisal_core.compile_serializer(Moment()).describe()["read"]["at"] == ("attrs", "datetime")


class Explained(serializers.Serializer):
    class Shouting(serializers.CharField):
        def to_representation(self, value):
            return value.upper()

    name = serializers.CharField(max_length=5)
    shout = Shouting(source="name", read_only=True)
    code = serializers.RegexField(r"^[a-z]+$", write_only=True)
    when = serializers.DateTimeField(format="%Y")
    tags = serializers.ListField(child=serializers.IntegerField())
    method = serializers.SerializerMethodField()

    def get_method(self, obj):
        return 1


def test_explain_names_every_field_and_every_reason():
    assert brisal_core.explain(Explained()).splitlines() == [
        "Explained:",
        "  (instances share plans compiled once for the class: validation)",
        "  name    read get=attrs repr=str                  write val=char validators=native",
        "  shout   read get=attrs repr=python               write -  # CharField subclass overrides to_representation",
        "  code    read -                                   write val=char validators=python  # validator RegexValidator runs in Python",
        "  when    read get=attrs repr=python               write val=datetime validators=native"
        "  # DateTimeField format is not ISO 8601",
        "  tags    read get=attrs repr=list[int]            write val=list[int] validators=native",
        "  method  read get=star repr=method                write -",
    ]


@pytest.mark.parametrize(
    "given, message",
    [
        (InputSerializer, "explain() takes a serializer instance, such as InputSerializer(), not a class"),
        (serializers.CharField(), "explain() takes a serializer instance, not CharField"),
    ],
)
def test_explain_refuses_what_is_not_a_serializer_instance(given, message):
    with pytest.raises(TypeError) as raised:
        brisal_core.explain(given)
    assert str(raised.value) == message


def test_explain_reports_python_validators():
    text = brisal_core.explain(InputSerializer())
    assert "validator RegexValidator runs in Python" in text
    assert "nested input runs in Python: ValidatingNestedSerializer overrides validate" in text


def test_explain_reports_serializer_level_python_work():
    from tests.apps.hostapp.serializers import BookWriteSerializer

    lines = brisal_core.explain(BookWriteSerializer()).splitlines()
    assert lines[:4] == [
        "BookWriteSerializer:",
        "  (instances share plans compiled once for the class: representation)",
        "  (BookWriteSerializer.validate() runs in Python after the fields)",
        "  (serializer validators run in Python after the fields: UniqueTogetherValidator)",
    ]
    assert any(line.split()[0] == "isbn" and "validator UniqueValidator runs in Python" in line for line in lines)


def test_instances_are_compiled_when_used_again(books):
    from brisal_core._compiler import ENTRY_ATTR

    def compiled(serializer, side):
        entry = serializer.__dict__.get(ENTRY_ATTR)
        return entry is not None and getattr(entry, side) is not None

    book = Book.objects.order_by("id").first()
    with original():
        expected = [BookSerializer(book).data] * 2
        brisal_core.install()
        try:
            ser = BookSerializer(book)
            first = ser.to_representation(book)
            assert not compiled(ser, "read")
            second = ser.to_representation(book)
            assert compiled(ser, "read")
            assert [first, second] == expected
            many = BookSerializer(Book.objects.order_by("id"), many=True)
            many.data
            assert compiled(many.child, "read")
            ser = InputSerializer(data={})
            for data in ({"text": "abc"}, {"text": "abcd", "count": 2}):
                assert ser.to_internal_value(data)["text"] == data["text"]
            assert compiled(ser, "write") and not compiled(ser, "read")
        finally:
            brisal_core.uninstall()


@pytest.mark.parametrize("count, compiled", [(0, False), (1, False), (3, False), (4, True)])
def test_short_lists_keep_drfs_loop_without_compiling_the_child(books, count, compiled):
    from brisal_core._compiler import ENTRY_ATTR

    rows = list(Book.objects.order_by("id")[:count])
    assert len(rows) == count
    with original():
        expected = BookSerializer(rows, many=True).data
        brisal_core.install()
        try:
            many = BookSerializer(rows, many=True)
            assert many.data == expected
            entry = many.child.__dict__.get(ENTRY_ATTR)
            assert (entry is not None and entry.read is not None) is compiled
        finally:
            brisal_core.uninstall()


def test_a_serializer_that_cannot_be_compiled_keeps_drfs_loop(books, monkeypatch):
    from brisal_core import _accel, _classes, _compiler, _fields
    from rest_framework import fields

    def broken(compiler, field, reasons):
        raise RuntimeError("unforeseen field set-up")

    with original():
        expected_read = BookSerializer(Book.objects.order_by("id"), many=True).data
        ser = InputSerializer(data={"text": "abc", "count": 1})
        ser.is_valid()
        expected_write = ser.validated_data
    monkeypatch.setitem(_fields._REPR_HANDLERS, fields.CharField, broken)
    monkeypatch.setitem(_fields._VAL_HANDLERS, fields.CharField, broken)
    monkeypatch.setattr(_accel, "EAGER", True)
    del _compiler.COMPILE_FAILURES[:]
    try:
        brisal_core.install()
        assert BookSerializer(Book.objects.order_by("id"), many=True).data == expected_read
        ser = InputSerializer(data={"text": "abc", "count": 1})
        assert ser.is_valid() and ser.validated_data == expected_write
    finally:
        brisal_core.uninstall()
    assert brisal_core.explain(InputSerializer()) == (
        "InputSerializer: cannot be compiled (RuntimeError: unforeseen field set-up); DRF's own loops run")
    assert {name for name, _ in _compiler.COMPILE_FAILURES} >= {"BookSerializer", "InputSerializer"}
    assert all(text.startswith("RuntimeError: unforeseen") for _, text in _compiler.COMPILE_FAILURES)
    del _compiler.COMPILE_FAILURES[:]
    _classes.clear_caches()  # the classes are remembered as not compilable


def test_compiled_serializers_do_not_keep_their_serializers_alive(books):
    import gc
    import weakref

    from brisal_core import _compiler

    def compile_all():
        many = BookSerializer(Book.objects.order_by("id"), many=True)
        single = InputSerializer(data={"text": "abc"})
        for serializer in (many.child, single):
            _compiler.read_side(serializer)
            _compiler.write_side(serializer)
            brisal_core.compile_serializer(serializer)
        many.data
        return [weakref.ref(many), weakref.ref(many.child), weakref.ref(single)]

    with original():
        brisal_core.install()
        try:
            refs = compile_all()
        finally:
            brisal_core.uninstall()
    gc.collect()
    assert [ref() for ref in refs] == [None, None, None]


@pytest.mark.parametrize("drf, django, allow, active", [
    ("3.18.3", "5.2.20", False, True),
    ("3.15.0", "4.2.1", False, True),
    ("3.14.0", "5.2.20", False, False),
    ("3.19.0", "5.2.20", False, False),
    ("3.18.3", "7.0", False, False),
    ("3.14.0", "4.1", True, True),
])
def test_untested_versions_stay_off_with_a_warning(drf, django, allow, active):
    code = f"""
        import warnings
        import django as dj
        from django.conf import settings
        settings.configure(INSTALLED_APPS=["rest_framework"], DATABASES={{}}, USE_TZ=True)
        dj.setup()
        import rest_framework
        rest_framework.VERSION = {drf!r}
        dj.get_version = lambda: {django!r}
        settings.BRISAL_CORE = {{"ALLOW_UNTESTED": {allow}}}
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            import brisal_core
            from brisal_core.renderers import JSONRenderer
            from brisal_core.serializers import AcceleratedSerializerMixin
            from rest_framework import renderers, serializers
            brisal_core.install()
        print(brisal_core.is_installed(), len(caught))
        for w in caught:
            print(w.category.__name__, w.message)
        class S(AcceleratedSerializerMixin, serializers.Serializer):
            n = serializers.IntegerField()
        assert S({{"n": 1}}).data == {{"n": 1}}
        assert JSONRenderer().render({{"a": 1}}) == renderers.JSONRenderer().render({{"a": 1}})
    """
    out = _run(code).splitlines()
    assert out[0] == f"{active} {0 if (active and not allow) else 1}", out
    if not active:
        assert "tested with Django REST framework 3.15, 3.16, 3.17 and 3.18" in out[1], out
        assert '{"ALLOW_UNTESTED": True}' in out[1], out
