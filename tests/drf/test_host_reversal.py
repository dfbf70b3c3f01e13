"""Django's reverse() with brisal_core installed gives Django's results: the same URLs, the same exceptions
and messages, the same calls to a project's converter, for every kind of pattern and argument, per thread,
and after every change Django's own reverse follows. The table's "native" column says which calls must be
served by the native path (counted by stats()), so that a check cannot pass by always falling back."""

import gc
import sys
import threading
import types
import uuid
import weakref

import pytest
from django.conf import settings
from django.core.exceptions import ImproperlyConfigured
from django.http import QueryDict
from django.shortcuts import resolve_url
from django.template import Context, Engine
from django.test import override_settings
from django.urls import (
    base,
    clear_script_prefix,
    clear_url_caches,
    path,
    reverse,
    reverse_lazy,
    set_script_prefix,
    set_urlconf,
)
from django.utils import translation

import brisal_core
from brisal_core import _reversal
from tests import urls_reversal
from tests.apps.hostapp.harness import accelerated, original
from tests.urls_reversal import CONVERTED, callable_view

UID = uuid.UUID("12345678-1234-5678-1234-567812345678")
QUERY = "query" in _reversal._KEYWORD_ONLY  # the installed Django's reverse() takes query and fragment


@pytest.fixture(autouse=True)
def reversal_urlconf():
    with override_settings(ROOT_URLCONF="tests.urls_reversal", LANGUAGES=[("en", "English"), ("fr", "French")],
                           LANGUAGE_CODE="en", USE_I18N=True):
        clear_url_caches()
        yield
    clear_url_caches()
    clear_script_prefix()
    set_urlconf(None)


def outcome(call):
    """(("ok", result) or ("raise", type, message), the converter's calls) of one call."""
    del CONVERTED[:]
    try:
        result = ("ok", type(result := call()).__name__, result)
    except Exception as exc:  # the exception itself is compared
        result = ("raise", type(exc).__name__, str(exc))
    return result, list(CONVERTED)


def native_count():
    return _reversal.counts()["native"]


def compare(call, native):
    """Runs `call` with Django's own reverse and with brisal_core's: the outcomes must be equal. With
    `native`, the installed run must be served natively (after one call that builds Django's tables)."""
    with original():
        outcome(call)  # the resolver's tables built, as the first request builds them
        expected = outcome(call)
    with accelerated():
        before = native_count()
        actual = outcome(call)
        served = native_count() - before
    assert actual == expected
    if native:
        assert served >= 1, f"no reversal served natively: {_reversal.counts()}"
    return actual


def render(text):
    return Engine().from_string(text).render(Context())


def r(*args, **kwargs):
    return lambda: reverse(*args, **kwargs)


CASES = {
    # path() converters
    "int": (r("int", kwargs={"pk": 7}), True),
    "int by args": (r("int", args=[7]), True),
    "int by tuple args": (r("int", args=(7,)), True),
    "int given as str": (r("int", kwargs={"pk": "7"}), True),
    "str quoted": (r("str", kwargs={"name": "a b%41 \u00e9;=@?&"}), True),
    "slug": (r("slug", kwargs={"slug": "a-slug_1"}), True),
    "uuid": (r("uuid", kwargs={"uid": UID}), True),
    "uuid as str": (r("uuid", args=[str(UID)]), True),
    "path with slashes and spaces": (r("path", kwargs={"rest": "x/y z/\u00e9"}), True),
    "leading // escaped": (r("anything", kwargs={"anything": "/evil.example/x"}), True),
    "two values": (r("two", kwargs={"a": 1, "b": "x"}), True),
    "two values, other order": (r("two", kwargs={"b": "x", "a": 1}), True),
    "two values by args": (r("two", args=[1, "x"]), True),
    "no arguments": (r("root"), True),
    "empty args and kwargs": (r("root", args=[], kwargs={}), True),
    # re_path: named, unnamed and optional groups; patterns sharing a name; defaults
    "re_path named": (r("re-named", kwargs={"year": 2024, "slug": "post"}), True),
    "re_path unnamed": (r("re-unnamed", args=[12, "abc"]), True),
    "re_path optional, given": (r("re-optional", kwargs={"page": 3}), True),
    "re_path optional, omitted": (r("re-optional"), True),
    "shared name, first tried": (r("either", kwargs={"pk": 123}), True),
    "shared name, second tried": (r("either", kwargs={"pk": 12}), True),
    "default argument matched": (r("defaulted", kwargs={"page": 1}), True),
    "default argument not matched": (r("defaulted", kwargs={"page": 2}), True),
    "default argument omitted": (r("defaulted"), True),
    # callable view names
    "callable view name": (r(callable_view, kwargs={"pk": 3}), True),
    # namespaces
    "namespace": (r("api:detail", kwargs={"pk": 5}), True),
    "namespace, list": (r("api:list"), True),
    "namespace, slug": (r("api:by-slug", kwargs={"slug": "s"}), True),
    "application namespace: default instance": (r("shelves:list"), True),
    "instance namespace": (r("first:list", kwargs={"shelf": 4}), True),
    "current_app picks the instance": (r("shelves:list", kwargs={"shelf": 4}, current_app="first"), True),
    "current_app of another application": (r("shelves:list", current_app="api"), True),
    "current_app, no such instance": (r("shelves:list", current_app="shelves:other"), True),
    "nested namespaces": (r("outer:deep:detail", kwargs={"org": "acme", "pk": 1}), True),
    "nested, current_app": (r("outer:deepapp:list", kwargs={"org": "acme"}, current_app="outer:deep"), True),
    "nested, default instance": (r("outer:deepapp:list", kwargs={"org": "acme"}), True),
    "nested, current_app of another path": (r("outer:deepapp:list", kwargs={"org": "a"}, current_app="api:deep"),
                                            True),
    # i18n_patterns and a translated route (the active language is English)
    "i18n_patterns": (r("localised", kwargs={"slug": "s"}), True),
    "translated route": (r("translated", kwargs={"pk": 9}), True),
    # reverse_lazy, {% url %}, resolve_url
    "reverse_lazy": (lambda: str(reverse_lazy("api:detail", kwargs={"pk": 1})), True),
    "url tag": (lambda: render("{% url 'api:detail' 5 %}|{% url 'str' name='x y' %}"), True),
    "url tag, SafeString value in a default check": (lambda: render("{% url 'defaulted' page='1' %}"), True),
    "resolve_url": (lambda: resolve_url("api:detail", pk=6), True),
    # a project's converter: Django's own function, its calls as Django makes them
    "converter": (r("recorded", kwargs={"n": 5}), False),
    "converter refusing the first candidate": (r("recorded", kwargs={"n": 13}), False),
    # values the native path leaves to Django
    "float value": (r("str", kwargs={"name": 1.5}), False),
    "bool value": (r("int", args=[True]), False),
    "lazy str value": (r("str", kwargs={"name": reverse_lazy("root")}), False),
    # failing inputs: the same exception and message
    "unknown name": (r("nowhere"), False),
    "wrong keyword": (r("int", kwargs={"id": 1}), False),
    "value the pattern refuses": (r("int", kwargs={"pk": "abc"}), False),
    "too many args": (r("int", args=[1, 2]), False),
    "args and kwargs": (r("two", args=[1], kwargs={"b": "x"}), False),
    "unknown namespace": (r("nowhere:detail"), False),
    "unknown nested namespace": (r("outer:nowhere:detail", kwargs={"org": "a"}), False),
    "namespace without its argument": (r("first:list"), False),
    "default instance without the other's argument": (r("shelves:list", kwargs={"shelf": 4}), False),
    "empty slug": (r("slug", kwargs={"slug": ""}), False),
    "int beyond str()'s digits": (r("str", kwargs={"name": 10 ** 5000}), False),
    "args not a sequence": (r("int", args=7), False),
    "kwargs not a dict": (r("int", kwargs=[("pk", 7)]), False),
}
if QUERY:
    CASES.update({
        "query": (r("int", kwargs={"pk": 1}, query={"a": "1 2", "b": ["x", "y"]}), True),
        "QueryDict query and fragment": (r("api:list", query=QueryDict("a=1&a=2"), fragment="top part"), True),
        "empty query": (r("root", query={}), True),
        "fragment not a str": (r("root", fragment=3), True),
        "query of pairs": (r("root", query=[("a", 1), ("a", 2)]), True),
    })


@pytest.mark.parametrize("case", CASES)
def test_reverse_equals_django(case):
    call, native = CASES[case]
    compare(call, native)


def test_converter_calls_in_django_order():
    """Django converts for each candidate it tries: 13 refused by the later pattern, then by the earlier."""
    assert compare(r("recorded", kwargs={"n": 13}), False)[1] == [13, 13]
    assert compare(r("recorded", args=[4]), False)[1] == [4]


@pytest.mark.parametrize("language", ["en", "fr"])
@pytest.mark.parametrize("name, kwargs", [("translated", {"pk": 9}), ("localised", {"slug": "s"})])
def test_translated_routes_per_language(language, name, kwargs):
    def call():
        with translation.override(language):
            return reverse(name, kwargs=kwargs)

    result = compare(call, True)
    assert result[0][2].startswith(f"/{language}/")


def test_trampoline_serves_earlier_imports_and_uninstall_restores_the_code():
    """A module that imported reverse before install() reaches the core through Django's own function."""
    from django import shortcuts, urls

    assert reverse is urls.reverse is base.reverse
    with accelerated():
        assert base.reverse.__code__ is _reversal.TRAMPOLINE
        assert vars(base)[_reversal.CORE_NAME] is _reversal.reverse
        shortcuts.resolve_url("api:list")  # Django's tables built
        before = native_count()
        shortcuts.resolve_url("api:list")
        assert native_count() == before + 1
    assert base.reverse.__code__ is _reversal.ORIGINAL_CODE
    assert _reversal.CORE_NAME not in vars(base)


def test_a_project_replacement_is_kept(monkeypatch):
    def project_reverse(*args, **kwargs):
        return "project"

    monkeypatch.setattr(base, "reverse", project_reverse)
    code = project_reverse.__code__
    with accelerated():
        assert base.reverse is project_reverse and project_reverse.__code__ is code
        assert _reversal.DJANGO_REVERSE.__code__ is _reversal.ORIGINAL_CODE


def test_setting_off_runs_django_and_an_invalid_value_raises():
    call = r("api:detail", kwargs={"pk": 5})
    with override_settings(BRISAL_CORE={"URL_REVERSAL": "off"}):
        with original():
            expected = outcome(call)
        with accelerated():
            before = _reversal.counts()
            assert outcome(call) == expected
            after = _reversal.counts()
    assert after["native"] == before["native"]
    off = _reversal.OFF.text
    assert after["django"][off] == before["django"].get(off, 0) + 1
    with override_settings(BRISAL_CORE={"URL_REVERSAL": "yes"}), accelerated():
        with pytest.raises(ImproperlyConfigured, match=r'BRISAL_CORE\["URL_REVERSAL"\] must be one of'):
            reverse("root")
    with override_settings(BRISAL_CORE={"URL_REVERSAL": "on"}), accelerated():
        before = native_count()
        reverse("root")
        assert native_count() == before + 1


def test_stats_name_the_reasons():
    reverse("root"), reverse("recorded", kwargs={"n": 1})  # Django's tables built
    brisal_core.stats(reset=True)
    with accelerated():
        reverse("root")
        reverse("recorded", kwargs={"n": 1})
        with pytest.raises(Exception):
            reverse("nowhere")
    counts = brisal_core.stats()["reversal"]
    assert counts["native"] == 1
    assert counts["django"] == {_reversal.CONVERTER.text: 1, _reversal.NO_MATCH.text: 1}


# --- changes at run time: followed at once -----------------------------------------------------------------

changing = types.ModuleType("tests.urls_reversal_changing")
sys.modules[changing.__name__] = changing


def changes():
    """Reversals between the changes Django's reverse follows; the results of both runs must be equal."""
    changing.urlpatterns = [path("before/<int:pk>/", urls_reversal.view, name="int")]
    seen = []

    def twice(*args, **kwargs):  # the first builds Django's tables, the second may be served natively
        for _ in range(2):
            try:
                seen.append(reverse(*args, **kwargs))
            except Exception as exc:  # compared
                seen.append((type(exc).__name__, str(exc)))

    twice("int", kwargs={"pk": 1})
    twice("api:detail", kwargs={"pk": 1})
    with override_settings(ROOT_URLCONF="tests.urls_reversal_other"):
        twice("int", kwargs={"pk": 1})
        twice("api:detail", kwargs={"pk": 1})
        twice("root")
    twice("int", kwargs={"pk": 1})
    set_urlconf("tests.urls_reversal_changing")
    twice("int", kwargs={"pk": 1})
    changing.urlpatterns = [path("after/<int:pk>/", urls_reversal.view, name="int")]
    twice("int", kwargs={"pk": 1})  # Django's cached resolver still has the old patterns
    clear_url_caches()
    twice("int", kwargs={"pk": 1})
    set_urlconf(None)
    twice("int", kwargs={"pk": 1})
    set_script_prefix("/mount%")
    twice("int", kwargs={"pk": 1})
    twice("api:detail", kwargs={"pk": 1})
    set_script_prefix("/other/")
    twice("api:detail", kwargs={"pk": 1})
    clear_script_prefix()
    twice("api:detail", kwargs={"pk": 1})
    translation.activate("fr")
    twice("translated", kwargs={"pk": 1})
    twice("localised", kwargs={"slug": "s"})
    translation.activate("en")
    twice("translated", kwargs={"pk": 1})
    translation.deactivate()
    twice("translated", kwargs={"pk": 1})
    return seen


def test_changes_are_followed_at_once():
    with original():
        expected = changes()
    clear_url_caches()
    with accelerated():
        before = native_count()
        actual = changes()
        served = native_count() - before
    assert actual == expected
    assert "/after/1/" in actual and "/mount%25/int/1/" in actual and "/fr/traduit/1/" in actual
    assert served >= len(actual) // 2 - 2


def test_each_thread_its_own_urlconf_and_prefix():
    """Two threads with their own script prefix and URLconf (as the handler sets them per request)."""

    def work(urlconf, prefix, out):
        set_urlconf(urlconf)
        set_script_prefix(prefix)
        for _ in range(3):
            out.append((reverse("int", kwargs={"pk": 2}), reverse("api:list")))
        set_urlconf(None)
        clear_script_prefix()

    def both():
        results = {"a": [], "b": []}
        barrier = threading.Barrier(2)

        def run(key, urlconf, prefix):
            barrier.wait()
            work(urlconf, prefix, results[key])

        threads = [threading.Thread(target=run, args=("a", None, "/one/")),
                   threading.Thread(target=run, args=("b", "tests.urls_reversal_other", "/two/"))]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        return results, reverse("int", kwargs={"pk": 2})

    with original():
        expected = both()
    with accelerated():
        actual = both()
    assert actual == expected
    assert actual[0]["a"][0] == ("/one/int/2/", "/one/api/books/")
    assert actual[0]["b"][0] == ("/two/elsewhere/int/2/", "/two/elsewhere/api/books/")
    assert actual[1] == "/int/2/"


# --- the result memo: a URL kept per root table, with Django's results after every change ------------------


def memo_steps():
    """Each reversal twice (the second may be served by the memo) between the changes Django's reverse
    follows, and with keys that differ only in what the memo must tell apart."""
    changing.urlpatterns = [path("before/<int:pk>/", urls_reversal.view, name="int")]
    seen = []

    def twice(*args, **kwargs):
        for _ in range(2):
            try:
                seen.append(reverse(*args, **kwargs))
            except Exception as exc:  # compared
                seen.append((type(exc).__name__, str(exc)))

    for value in (1, True, "1", 1.0):
        twice("int", args=[value])
        twice("str", kwargs={"name": value})
    for value in (UID, str(UID)):
        twice("uuid", kwargs={"uid": value})
        twice("str", args=[value])
    twice("two", kwargs={"a": 1, "b": "x"})
    twice("two", kwargs={"b": "x", "a": 1})
    twice("two", args=[1, "x"])
    twice("defaulted", kwargs={"page": 1})
    twice("defaulted", kwargs={"page": "1"})
    twice(callable_view, kwargs={"pk": 3})
    for current_app in ("first", None, "api", "", "shelves:other"):
        twice("shelves:list", kwargs={"shelf": 4}, current_app=current_app)
        twice("shelves:list", current_app=current_app)
    for prefix in ("/", "/one/", "/two%/", "/"):
        set_script_prefix(prefix)
        twice("int", kwargs={"pk": 1})
        twice("api:detail", kwargs={"pk": 1})
    clear_script_prefix()
    twice("int", kwargs={"pk": 1})
    with override_settings(ROOT_URLCONF="tests.urls_reversal_other"):
        twice("int", kwargs={"pk": 1})
        twice("api:detail", kwargs={"pk": 1})
        settings.ROOT_URLCONF = "tests.urls_reversal"  # set on the settings object: no signal, no cleared cache
        twice("int", kwargs={"pk": 1})
        twice("api:detail", kwargs={"pk": 1})
    twice("int", kwargs={"pk": 1})
    set_urlconf("tests.urls_reversal_other")
    twice("int", kwargs={"pk": 1})
    twice("api:detail", kwargs={"pk": 1})
    set_urlconf("tests.urls_reversal_changing")
    twice("int", kwargs={"pk": 1})
    changing.urlpatterns = [path("after/<int:pk>/", urls_reversal.view, name="int")]
    twice("int", kwargs={"pk": 1})  # Django's cached resolver still has the old patterns
    clear_url_caches()
    twice("int", kwargs={"pk": 1})
    set_urlconf(None)
    twice("int", kwargs={"pk": 1})
    for language in ("en", "fr", "en"):
        translation.activate(language)
        twice("translated", kwargs={"pk": 1})
        twice("localised", kwargs={"slug": "s"})
    translation.deactivate()
    twice("translated", kwargs={"pk": 1})
    return seen


def test_memo_follows_every_change():
    with original():
        expected = memo_steps()
    clear_url_caches()
    with accelerated():
        before = native_count()
        actual = memo_steps()
        served = native_count() - before
    assert actual == expected
    assert "/one/int/1/" in actual and "/two%25/api/books/1/" in actual and "/after/1/" in actual
    assert served >= len(actual) // 2
    assert _reversal._memos, "no URL memoised"


def root_table():
    return base.get_resolver()._reverse_dict[translation.get_language()]


@pytest.mark.parametrize("patch", ["quote", "uuid str", "int digits", "escape_leading_slashes"])
def test_memo_leaves_what_may_change_to_the_per_call_path(monkeypatch, patch):
    """A URL memoised before a change that Django's reverse follows without a new table is not served."""
    calls = {"int": r("str", kwargs={"name": 10 ** 1000}), "uuid str": r("str", args=[UID]),
             "quote": r("str", kwargs={"name": "a b"}), "escape_leading_slashes": r("api:detail", args=[2])}
    call = calls["int" if patch == "int digits" else patch]
    limit = sys.get_int_max_str_digits()
    try:
        sys.set_int_max_str_digits(0)
        with accelerated():
            call(), call()
        if patch == "quote":
            from django.urls import resolvers
            monkeypatch.setattr(resolvers, "quote", lambda text, safe="": "quoted:" + text)
        elif patch == "escape_leading_slashes":
            from django.urls import resolvers
            monkeypatch.setattr(resolvers, "escape_leading_slashes", lambda url: "escaped:" + url)
        elif patch == "uuid str":
            monkeypatch.setattr(uuid.UUID, "__str__", lambda self: "uuid-" + self.hex)
        else:
            sys.set_int_max_str_digits(640)
        compare(call, False)
    finally:
        sys.set_int_max_str_digits(limit)


def test_memo_goes_with_its_table():
    with accelerated():
        reverse("int", kwargs={"pk": 1})
        reverse("int", kwargs={"pk": 1})
        table = root_table()
        assert _reversal.memo_size(table) >= 1
        ref, key = weakref.ref(table), id(table)
        del table
        clear_url_caches()
        gc.collect()
        assert ref() is None
        assert key not in _reversal._memos


def test_memo_is_bounded(monkeypatch):
    monkeypatch.setattr(_reversal, "MEMO_BOUND", 5)
    with original():
        expected = [reverse("int", args=[n]) for n in range(20)]
    with accelerated():
        actual = [reverse("int", args=[n]) for n in range(20)] + [reverse("int", args=[n]) for n in range(20)]
        assert 0 < _reversal.memo_size(root_table()) <= 5
    assert actual == expected * 2


def test_memo_not_served_while_the_setting_is_off():
    call = r("api:detail", kwargs={"pk": 5})
    with accelerated():
        call(), call()  # memoised
        with override_settings(BRISAL_CORE={"URL_REVERSAL": "off"}):
            before = _reversal.counts()
            call()
            after = _reversal.counts()
    assert after["native"] == before["native"]
    off = _reversal.OFF.text
    assert after["django"][off] == before["django"].get(off, 0) + 1


LEAK_NAME, LEAK_KWARGS, LEAK_ARGS, LEAK_APP = "api:detail", {"pk": 5}, [UID], "first"


@pytest.mark.parametrize("call", [
    lambda: reverse(LEAK_NAME, kwargs=LEAK_KWARGS),  # served by the core
    lambda: reverse("str", args=LEAK_ARGS),
    lambda: reverse("shelves:list", kwargs={"shelf": 4}, current_app=LEAK_APP),
    lambda: reverse("recorded", kwargs={"n": 1}),  # left to Django
    lambda: reverse("nowhere", args=LEAK_ARGS),  # raises
], ids=["memo kwargs", "memo uuid args", "memo current_app", "refused", "raises"])
def test_core_no_leaks(call):
    from tests.support.leaks import check_no_leak

    with accelerated():
        url = []  # the URL the memo keeps, whose references a served call must leave as they were
        for _ in range(3):
            try:
                url[:] = [call()]
            except Exception:  # the raising case
                pass
        check_no_leak(call, LEAK_NAME, LEAK_KWARGS, LEAK_ARGS, LEAK_APP, UID, *url)
