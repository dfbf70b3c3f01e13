"""Serializer classes whose fields come out the same for every instance are served by plans compiled once
per class, without building each instance's fields; everything else keeps per-instance plans. Either way
the results are DRF's own."""

import decimal

import pytest
from django.test import override_settings
from django.utils import translation
from rest_framework import serializers

import brisal_core.serializers
from brisal_core import _templates
from tests.apps.hostapp.harness import accelerated, differential, validate
from tests.apps.hostapp.models import Author, Book, Review
from tests.apps.hostapp.seed import seed


@pytest.fixture
def books(db):
    return seed()


class ContextDefault:
    requires_context = True

    def __call__(self, serializer_field):
        return serializer_field.context.get("who", "nobody")


def no_bad_text(attrs):
    if attrs.get("text") == "bad":
        raise serializers.ValidationError("no bad text", code="bad")


class AuthorS(serializers.ModelSerializer):
    class Meta:
        model = Author
        fields = ["id", "name", "email", "born"]


class BookS(serializers.ModelSerializer):
    author = AuthorS(read_only=True)

    class Meta:
        model = Book
        fields = ["id", "uid", "title", "price", "rating", "pages", "in_print", "published", "created", "genre",
                  "status", "tags", "author"]


class ReviewS(serializers.ModelSerializer):
    class Meta:
        model = Review
        fields = ["id", "stars", "text", "posted"]


class NoteS(serializers.Serializer):
    text = serializers.CharField(max_length=8)
    count = serializers.IntegerField(min_value=0)
    price = serializers.DecimalField(max_digits=5, decimal_places=2)
    tags = serializers.ListField(child=serializers.CharField(), required=False)

    class Meta:
        validators = [no_bad_text]


# Classes whose instances must keep plans of their own, each for a different reason.


class DynamicS(AuthorS):
    def __init__(self, *args, **kwargs):
        only = kwargs.pop("only", None)
        super().__init__(*args, **kwargs)
        if only is not None:
            for name in set(self.fields) - set(only):
                self.fields.pop(name)


class FlaggedS(AuthorS):
    def __init__(self, *args, **kwargs):
        self.loud = kwargs.pop("loud", False)
        super().__init__(*args, **kwargs)


class ContextFieldsS(AuthorS):
    def get_fields(self):
        fields = super().get_fields()
        if self.context.get("hide_email"):
            fields.pop("email")
        return fields


class ContextMethodS(AuthorS):
    shout = serializers.SerializerMethodField()

    class Meta(AuthorS.Meta):
        fields = ["id", "name", "shout"]

    def get_shout(self, obj):
        return obj.name + self.context.get("suffix", "")


class InstanceMethodS(AuthorS):
    """Methods that read the instance served: its `instance`, its context, its own attributes."""

    seen = serializers.SerializerMethodField()
    among = serializers.SerializerMethodField(method_name="count_among")

    class Meta(AuthorS.Meta):
        fields = ["id", "seen", "name", "among"]

    def get_seen(self, obj):
        return [obj is self.instance, self.context.get("suffix"), type(self.parent).__name__]

    def count_among(self, obj):
        return len(self.instance) if isinstance(self.instance, list) else None


class MethodAndNestedS(serializers.ModelSerializer):
    """A method at the top and a nested serializer without one: shared."""

    author = AuthorS(read_only=True)
    shout = serializers.SerializerMethodField()

    class Meta:
        model = Book
        fields = ["id", "title", "author", "shout"]

    def get_shout(self, obj):
        return obj.title + self.context.get("suffix", "")


class NestedMethodS(serializers.ModelSerializer):
    """The nested serializer's method is called on the nested instance (whose context is the root's): the
    class keeps plans of its own."""

    author = ContextMethodS(read_only=True)

    class Meta:
        model = Book
        fields = ["id", "author"]


class FieldsInMethodS(AuthorS):
    """A method that builds the instance's fields while the shared plans run, and reads or changes them."""

    peek = serializers.SerializerMethodField()

    class Meta(AuthorS.Meta):
        fields = ["id", "peek", "name"]

    def get_peek(self, obj):
        if self.context.get("grow"):
            self.fields["extra"] = serializers.CharField(source="name", read_only=True)
        return sorted(self.fields)


class ReadOnlyDefaultS(NoteS):
    who = serializers.CharField(read_only=True, default=ContextDefault())


class ValidateMethodS(NoteS):
    def validate_text(self, value):
        return value + self.context.get("suffix", "")


class HiddenS(NoteS):
    owner = serializers.HiddenField(default=ContextDefault())


class NestedContextS(serializers.Serializer):
    author = ContextFieldsS()
    note = serializers.CharField()


CONTEXT = {"who": "ctx", "suffix": "!", "hide_email": True}


def _built(serializer) -> bool:
    target = serializer.child if isinstance(serializer, serializers.ListSerializer) else serializer
    return "fields" in target.__dict__


def _check(call, shared):
    """The call under DRF and under brisal_core agree; under brisal_core the serializer's fields were built
    (by the time `.data` or `is_valid()` returned) exactly when the class cannot share plans. A class
    shares plans from its second instance on: the first is served as any instance is."""
    built = []

    def tracked():
        result, was_built = call()
        built.append(was_built)
        return result

    differential(lambda: [tracked(), tracked()], eager=False)
    assert built[-1] is (not shared)


def _read(factory, *args, **kwargs):
    def call():
        ser = factory(*args, **kwargs)
        data = ser.data
        return data, _built(ser)

    return call


def _write(factory, data, **kwargs):
    def call():
        ser = factory(data=data, **kwargs)
        valid = ser.is_valid()
        was_built = _built(ser)
        try:
            shown = ser.data
        except KeyError as exc:  # .data of partial input misses required fields
            shown = ("raise", repr(exc))
        return (valid, ser.errors, ser.validated_data, shown), was_built

    return call


def test_reads_share_plans(books):
    def loaded():
        return Book.objects.select_related("author").prefetch_related("tags").order_by("id")

    _check(lambda: _read(BookS, loaded()[0])(), shared=True)
    _check(lambda: _read(BookS, loaded(), many=True)(), shared=True)
    _check(lambda: _read(BookS, list(loaded()[:2]), many=True)(), shared=True)
    _check(_read(AuthorS, {"id": 3, "name": "dict", "email": "", "born": None}), shared=True)
    _check(_read(NoteS, {"text": "x", "count": 1, "price": decimal.Decimal("1.5"), "tags": ["a"]}), shared=True)


def test_method_fields_share_plans_and_call_the_instance_served(books):
    """SerializerMethodField methods are looked up on the instance served, as DRF's field does: its
    context, its `instance`, its own class; single objects, many=True lists, nested serializers."""

    def loaded():
        return Book.objects.select_related("author").order_by("id")

    author = books[0].author
    _check(_read(ContextMethodS, author, context=CONTEXT), shared=True)
    _check(_read(ContextMethodS, author), shared=True)
    _check(_read(InstanceMethodS, author, context=CONTEXT), shared=True)
    _check(_read(InstanceMethodS, [b.author for b in loaded()], many=True, context={"suffix": "?"}), shared=True)
    _check(lambda: _read(MethodAndNestedS, loaded()[1], context=CONTEXT)(), shared=True)
    _check(lambda: _read(MethodAndNestedS, loaded(), many=True, context=CONTEXT)(), shared=True)
    _check(lambda: _read(NestedMethodS, loaded(), many=True, context=CONTEXT)(), shared=False)
    _check(lambda: _read(NestedMethodS, loaded()[0], context=CONTEXT)(), shared=False)


@pytest.mark.parametrize("context", [{}, {"grow": True}])
@pytest.mark.parametrize("many", [False, True])
def test_method_that_builds_the_fields_while_plans_run(books, context, many):
    """Reading the fields from a method gives DRF's answer; adding one fails as DRF's loop fails."""
    value = [books[0].author] * 5 if many else books[0].author

    def call():
        try:
            return FieldsInMethodS(value, many=many, context=context).data
        except RuntimeError as exc:  # the class's later instances are served by shared plans
            return "raised", str(exc)

    differential(lambda: [call(), call(), call()], eager=False)


NOTE_CASES = [
    {"text": "fine", "count": "3", "price": "1.25", "tags": ["a", "b"]},
    {"text": "bad", "count": 3, "price": "1.25"},
    {"text": "far too long", "count": -1, "price": "1.255"},
    {"count": 1},
    {"text": "ok", "count": 1, "price": "1", "tags": "not a list"},
]


@pytest.mark.parametrize("data", NOTE_CASES)
def test_writes_share_plans(db, data):
    _check(_write(NoteS, data), shared=True)
    _check(_write(ReviewS, {"stars": data.get("count", 9), "text": data.get("text", "")}), shared=True)


@pytest.mark.parametrize(
    "call",
    [
        _read(DynamicS, {"id": 1, "name": "n", "email": "e", "born": None}, only=["id"]),
        _read(FlaggedS, {"id": 1, "name": "n", "email": "e", "born": None}, loud=True),
        _read(ContextFieldsS, {"id": 1, "name": "n", "email": "e", "born": None}, context=CONTEXT),
        _read(ReadOnlyDefaultS, {"text": "t", "count": 1, "price": decimal.Decimal(1)}, context=CONTEXT),
        _read(NestedContextS, {"author": {"id": 1, "name": "n", "email": "e", "born": None}, "note": "x"},
              context=CONTEXT),
        _write(ReadOnlyDefaultS, NOTE_CASES[0], context=CONTEXT),
        _write(ValidateMethodS, NOTE_CASES[0], context=CONTEXT),
        _write(HiddenS, NOTE_CASES[0], context=CONTEXT),
        _write(NestedContextS, {"author": {"name": "n", "email": "e@example.com"}, "note": "x"}, context=CONTEXT),
        _write(NoteS, {"count": 2}, partial=True),
    ],
    ids=["dynamic-fields", "own-init-attribute", "context-get-fields", "context-default",
         "nested-context-fields", "write-context-default", "validate-method", "hidden-field", "write-nested-context",
         "partial"],
)
def test_instances_that_keep_their_own_plans(db, call):
    _check(call, shared=False)


def test_explain_says_which_plans_are_shared():
    assert brisal_core.explain(NoteS()).splitlines()[1] == (
        "  (instances share plans compiled once for the class: representation and validation)")
    assert brisal_core.explain(ValidateMethodS()).splitlines()[1] == (
        "  (instances share plans compiled once for the class: representation)")
    assert brisal_core.explain(ContextMethodS()).splitlines()[1] == (
        "  (instances share plans compiled once for the class: representation and validation)")
    assert brisal_core.explain(NestedMethodS()).splitlines()[1] == (
        "  (instances share plans compiled once for the class: validation)")
    assert _templates.unshared_reasons(NestedMethodS) == {
        "representation": "author.shout: its method is called on the nested serializer, which the shared plans do "
                          "not have"}
    assert "share" not in brisal_core.explain(ContextFieldsS())


def test_unique_constraints_build_fields_for_validators(books):
    taken = {"title": books[0].title, "isbn": books[0].isbn, "price": "1.00", "created": "2024-01-01T00:00:00Z",
             "author": books[0].author_id}

    class BookWriteS(serializers.ModelSerializer):
        class Meta:
            model = Book
            fields = ["title", "isbn", "price", "created", "author"]

    differential(validate(lambda: BookWriteS(data=taken)), eager=False)


class ContextValidator:
    """A validator that reads the field it is given: it sees the instance's context, never the template's."""

    requires_context = True

    def __call__(self, value, serializer_field):
        if value == serializer_field.context.get("forbidden"):
            raise serializers.ValidationError("forbidden here", code="forbidden")


def no_xyz(value):
    if "xyz" in value:
        raise serializers.ValidationError("no xyz", code="xyz")


class BookCreateS(serializers.ModelSerializer):
    """Everyday create input: unique columns (DRF's UniqueValidator), key and to-many key relations (their
    look-ups are queries), a URL (Django's validator), a hidden field with a plain default."""

    note = serializers.HiddenField(default="made here")
    editor_email = serializers.SlugRelatedField(source="editor", slug_field="email", queryset=Author.objects.all(),
                                                required=False, allow_null=True)
    title = serializers.CharField(max_length=200, validators=[no_xyz])

    class Meta:
        model = Book
        fields = ["uid", "title", "isbn", "price", "created", "website", "author", "editor_email", "tags", "note"]


class ContextValidatorS(NoteS):
    text = serializers.CharField(validators=[ContextValidator()])


class ScopedAuthorField(serializers.PrimaryKeyRelatedField):
    def get_queryset(self):
        return Author.objects.filter(name__in=self.context.get("names", ()))


class ScopedS(NoteS):
    author = ScopedAuthorField()


def _create_cases(books):
    base = {"title": "New", "isbn": "9999999999999", "price": "3.50", "created": "2024-02-03T04:05:06Z",
            "author": books[0].author_id, "tags": [t.pk for t in books[0].tags.all()][:2]}
    return [
        base,
        {**base, "isbn": books[0].isbn, "uid": str(books[1].uid)},
        {**base, "author": 10**6, "tags": [10**6], "editor_email": "nobody@example.com"},
        {**base, "author": "x", "tags": "not a list", "website": "not a url", "title": "xyz"},
        {**base, "editor_email": books[1].author.email, "author": True},
        {"isbn": "", "note": "ignored"},
    ]


def test_creates_with_unique_and_related_fields_share_plans(books):
    for data in _create_cases(books):
        _check(_write(BookCreateS, data), shared=True)
    assert _templates.unshared_reasons(BookCreateS) == {}


def test_shared_validators_speak_the_active_language(books):
    """A length validator's message is DRF's, in the language active at each call: a field made per
    request formats it once; the template's field serves every request."""
    too_long = {**_create_cases(books)[0], "isbn": "12345678901234", "title": "x" * 201}
    for language in ("en", "fr", "de", "en"):
        with translation.override(language):
            _check(_write(BookCreateS, too_long), shared=True)


def test_updates_and_context_validators_keep_their_own_plans(books):
    """UniqueValidator reads the instance being updated (the template has none); a validator needing the
    context, or a relation whose queryset does, reads the instance's. They keep per-instance plans, with
    DRF's results."""
    book = books[0]
    same_isbn = {**_create_cases(books)[0], "isbn": book.isbn}
    _check(lambda: _write(BookCreateS, same_isbn, instance=Book.objects.get(pk=book.pk))(), shared=False)
    _check(lambda: _write(BookCreateS, same_isbn, instance=Book.objects.get(pk=books[1].pk))(), shared=False)
    _check(_write(ContextValidatorS, NOTE_CASES[0], context={"forbidden": "fine"}), shared=False)
    author = books[0].author
    _check(_write(ScopedS, {**NOTE_CASES[0], "author": author.pk}, context={"names": [author.name]}), shared=False)
    assert _templates.unshared_reasons(ContextValidatorS) == {"validation": "text: validator ContextValidator runs "
                                                                            "in Python"}


def test_settings_and_class_changes_drop_the_plans(books):
    data = {"text": "x", "count": 1, "price": decimal.Decimal("1.5")}
    with accelerated(eager=False):
        assert NoteS(data).data["price"] == "1.50"
        with override_settings(REST_FRAMEWORK={"COERCE_DECIMAL_TO_STRING": False}):
            assert NoteS(data).data["price"] == decimal.Decimal("1.50")
        assert NoteS(data).data["price"] == "1.50"

        class Changing(serializers.ModelSerializer):
            class Meta:
                model = Author
                fields = ["id", "name"]

        author = books[0].author
        assert Changing(author).data == {"id": author.id, "name": author.name}
        Changing.Meta = type("Meta", (), {"model": Author, "fields": ["name"]})
        assert Changing(author).data == {"name": author.name}


def test_mixin_without_install(db):
    class MixedS(brisal_core.serializers.AcceleratedSerializerMixin, ReviewS):
        pass

    assert not brisal_core.is_installed()
    MixedS(data={"stars": 3, "text": "t"}).is_valid()  # the class's first instance
    good = MixedS(data={"stars": 3, "text": "t"})
    assert good.is_valid() and good.validated_data == {"stars": 3, "text": "t"}
    bad = MixedS(data={"stars": 9})
    assert not bad.is_valid() and bad.errors["stars"][0].code == "max_value"
    assert not _built(good) and not _built(bad)
    assert MixedS(Review(id=1, stars=2, text="x", posted=None)).data == {"id": 1, "stars": 2, "text": "x",
                                                                         "posted": None}


@pytest.mark.parametrize("many", [False, True])
def test_classes_made_at_run_time_are_not_kept(db, many):
    """Classes built per request (field selection, dynamic Meta) are freed with their fields, whether
    their instances were served by shared plans, by plans of their own, or by DRF's loop."""
    import gc
    import weakref

    refs = []
    with accelerated(eager=False):
        for index in range(40):
            cls = type(f"Made{index}", (serializers.Serializer,), {"n": serializers.IntegerField(),
                                                                   "m": serializers.SerializerMethodField(),
                                                                   "get_m": lambda self, obj: 1})
            plain = type(f"Plain{index}", (serializers.Serializer,), {"n": serializers.IntegerField()})
            for klass in (cls, plain):
                for _ in range(3):
                    data = [{"n": index}] * 5 if many else {"n": index}
                    klass(data, many=many).data
                    klass(data={"n": index}).is_valid()
                refs.append(weakref.ref(klass))
            del cls, plain, klass
    gc.collect()
    assert [ref() for ref in refs if ref() is not None] == []


def test_template_built_across_a_settings_change_is_not_kept(monkeypatch, db):
    build = _templates._build

    def build_while_settings_change(cls):
        entry = build(cls)
        _templates.clear()
        return entry

    class Fresh(serializers.Serializer):
        n = serializers.IntegerField()

    monkeypatch.setattr(_templates, "_build", build_while_settings_change)
    assert _templates.template_for(Fresh()) is None  # the first instance
    assert _templates.template_for(Fresh()) is None
    assert _templates.cached(Fresh) is None
    monkeypatch.setattr(_templates, "_build", build)
    assert _templates.template_for(Fresh()) is None  # the first instance since the change
    assert _templates.template_for(Fresh()) is not None
