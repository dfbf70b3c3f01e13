"""The scenarios. Each runs in its own process (bench/suite/worker.py) and returns a list of case records."""

import io
import json

from bench.suite import brisal, data
from bench.suite.brisal import install, uninstall
from bench.suite.timing import Contender, run_case

BRISAL = "brisal_core"


class Config:
    def __init__(self, quick):
        self.quick = quick
        self.rounds = 3 if quick else 11
        self.target_s = 0.01 if quick else 0.12


def _drf(name="DRF", run=None, **kw):
    return Contender(name, run, enter=uninstall, **kw)


def _brisal_installed(run, name=BRISAL, unavailable=None, **kw):
    return Contender(name, run, enter=install, leave=uninstall, unavailable=unavailable or brisal.missing_install(),
                     **kw)


# --- R1, R2 -----------------------------------------------------------------------------------------

def read_contenders(books):
    """The R1 contenders over a list of loaded books, DRF first."""
    import msgspec

    from bench.suite.serializers import BookSerializer, handwritten_books, make_msgspec, make_pydantic, make_serpy

    book_serpy = make_serpy()
    adapter, _ = make_pydantic()
    book_struct, _, manager_pks = make_msgspec()

    def drf():
        return BookSerializer(books, many=True).data

    compiled = []

    def native_loop():
        # The compiled loop alone, built once (construction and compiling are measured in R2).
        from django.utils import timezone

        if not compiled:
            compiled.append(brisal.get("brisal_core:compile_serializer")(BookSerializer(books, many=True).child))
        return compiled[0].to_representation_many(books, timezone.get_current_timezone())

    return [
        _drf(run=drf),
        _brisal_installed(drf),
        _brisal_installed(native_loop, name="native loop alone",
                          unavailable=brisal.missing("brisal_core:compile_serializer")),
        Contender("hand-written", lambda: handwritten_books(books)),
        Contender("serpy", lambda: book_serpy(books, many=True).data, exact=False),
        Contender(
            "pydantic v2",
            lambda: adapter.dump_python(adapter.validate_python(books, from_attributes=True), mode="json"),
            exact=False,
        ),
        Contender(
            "msgspec",
            lambda: msgspec.to_builtins(
                msgspec.convert(books, list[book_struct], from_attributes=True), enc_hook=manager_pks
            ),
            exact=False,
        ),
    ]


def _reference(contender):
    uninstall()
    return contender.run()


def scenario_r1(cfg):
    data.seed(1000)
    books = data.load_books(1000)
    contenders = read_contenders(books)
    ref = _reference(contenders[0])
    return [run_case("R1", "read many=True, 1,000 books", contenders, ref, BRISAL, cfg.rounds, cfg.target_s,
                     unit="instance", per=len(books))]


def scenario_r2(cfg):
    from bench.suite.serializers import BookSerializer

    data.seed(100)
    books = data.load_books(100)

    def retrieve():
        return [BookSerializer(book).data for book in books]

    contenders = [_drf(run=retrieve), _brisal_installed(retrieve)]
    ref = _reference(contenders[0])
    records = [run_case("R2", "one book, serializer built per call", contenders, ref, BRISAL, cfg.rounds,
                        cfg.target_s, unit="instance", per=len(books))]
    records += construction_cases("R2", lambda book: BookSerializer(book), books, cfg)
    return records


def scenario_everyday(cfg):
    """An everyday ModelSerializer: a method field, tags by slug, the author nested and the book's own
    link; a list of 1,000 prefetched books (R1's shape), single books with the serializer built per
    call (R2's shape), with and without the link, and create validation with the serializer built per
    payload (W1's shape, valid and with errors)."""
    from rest_framework.request import Request
    from rest_framework.test import APIRequestFactory

    from bench.suite.serializers import EverydayBookSerializer, EverydaySummarySerializer

    data.seed(1000)
    books = data.load_books(1000)
    context = {"request": Request(APIRequestFactory().get("/books/"))}

    def listing():
        return EverydayBookSerializer(books, many=True, context=context).data

    contenders = [_drf(run=listing), _brisal_installed(listing)]
    ref = _reference(contenders[0])
    records = [run_case("Everyday", "read many=True, 1,000 books", contenders, ref, BRISAL, cfg.rounds,
                        cfg.target_s, unit="instance", per=len(books))]
    few = books[:100]
    for name, cls in (("with its link", EverydayBookSerializer), ("without the link", EverydaySummarySerializer)):
        def retrieve(cls=cls):
            return [cls(book, context=context).data for book in few]

        contenders = [_drf(run=retrieve), _brisal_installed(retrieve)]
        ref = _reference(contenders[0])
        records.append(run_case("Everyday", f"one book, serializer built per call, {name}", contenders, ref, BRISAL,
                                cfg.rounds, cfg.target_s, unit="instance", per=len(few)))
    for name, payloads in (("valid", data.valid_payloads(100)), ("with errors", data.invalid_payloads(100))):
        def create(payloads=payloads):
            out = []
            for payload in payloads:
                serializer = EverydayBookSerializer(data=payload, context=context)
                out.append(serializer.validated_data if serializer.is_valid() else serializer.errors)
            return out

        contenders = [_drf(run=create), _brisal_installed(create)]
        ref = _reference(contenders[0])
        records.append(run_case("Everyday", f"create validation, serializer built per call, {name}", contenders,
                                ref, BRISAL, cfg.rounds, cfg.target_s, unit="payload", per=len(payloads)))
    return records


def construction_cases(scenario, build, items, cfg):
    """How much of a call is building the serializer and its fields, and (brisal_core) compiling it.

    "construction alone" binds the fields (`.fields`, which deep-copies the declared fields and, for a
    ModelSerializer, rebuilds them from the model); "construction + compile" adds
    `brisal_core.compile_serializer`, the per-instance price of the native path.
    """

    def construct():
        return [list(build(item).fields) for item in items]

    contenders = [_drf(run=construct), _brisal_installed(construct)]
    ref = _reference(contenders[0])
    records = [run_case(scenario, "construction alone (fields bound)", contenders, ref, BRISAL, cfg.rounds,
                        cfg.target_s, unit="instance", per=len(items))]
    missing = brisal.missing_install() or brisal.missing("brisal_core:compile_serializer")

    def construct_and_compile():
        compile_serializer = brisal.get("brisal_core:compile_serializer")
        out = []
        for item in items:
            serializer = build(item)
            compile_serializer(serializer)
            out.append(list(serializer.fields))
        return out

    contenders = [
        _brisal_installed(construct_and_compile, unavailable=missing),
        _brisal_installed(construct, name="same, without compile", unavailable=missing),
    ]
    records.append(run_case(scenario, "construction + compile", contenders, ref, BRISAL, cfg.rounds, cfg.target_s,
                            unit="instance", per=len(items)))
    return records


# --- W1 ---------------------------------------------------------------------------------------------

def scenario_w1(cfg):
    import msgspec
    import pydantic
    from rest_framework.exceptions import ValidationError

    from bench.suite.serializers import BookInputSerializer, make_msgspec, make_pydantic

    _, book_in = make_pydantic()
    _, book_in_struct, _ = make_msgspec()
    count = 50 if cfg.quick else 200
    sets = {"valid": data.valid_payloads(count), "with errors": data.invalid_payloads(count)}

    def field_loop(serializer, payloads):
        out = []
        for payload in payloads:
            try:
                out.append(serializer.to_internal_value(payload))
            except ValidationError as exc:
                out.append(exc.detail)
        return out

    def construction(payloads):
        out = []
        for payload in payloads:
            s = BookInputSerializer(data=payload)
            out.append(s.validated_data if s.is_valid() else s.errors)
        return out

    def with_pydantic(payloads):
        out = []
        for payload in payloads:
            try:
                out.append(book_in.model_validate(payload))
            except pydantic.ValidationError as exc:
                out.append(exc.errors(include_url=False))
        return out

    def with_msgspec(payloads):
        out = []
        for payload in payloads:
            try:
                out.append(msgspec.convert(payload, book_in_struct))
            except msgspec.ValidationError as exc:
                out.append(str(exc))
        return out

    def sanity(expect_errors):
        def check(out):
            failed = sum(isinstance(x, (list, str)) for x in out)
            want = len(out) if expect_errors else 0
            return None if failed == want else f"{failed} of {len(out)} payloads failed, expected {want}"
        return check

    records = []
    for kind, payloads in sets.items():
        errors = kind == "with errors"
        peers = [
            Contender("pydantic v2", lambda p=payloads: with_pydantic(p), exact=False, sanity=sanity(errors)),
            Contender("msgspec", lambda p=payloads: with_msgspec(p), exact=False, sanity=sanity(errors)),
        ]
        drf_ser, brisal_ser = BookInputSerializer(), BookInputSerializer()
        loop = [
            _drf(run=lambda p=payloads: field_loop(drf_ser, p)),
            _brisal_installed(lambda p=payloads: field_loop(brisal_ser, p)),
            *peers,
        ]
        ref = _reference(loop[0])
        records.append(run_case("W1", f"field loop, {kind}", loop, ref, BRISAL, cfg.rounds, cfg.target_s,
                                unit="payload", per=len(payloads)))
        built = [
            _drf(run=lambda p=payloads: construction(p)),
            _brisal_installed(lambda p=payloads: construction(p)),
            *peers,
        ]
        ref = _reference(built[0])
        records.append(run_case("W1", f"with construction, {kind}", built, ref, BRISAL, cfg.rounds, cfg.target_s,
                                unit="payload", per=len(payloads)))
    records += construction_cases("W1", lambda payload: BookInputSerializer(data=payload), sets["valid"], cfg)
    return records


# --- J1, J2 -----------------------------------------------------------------------------------------

def json_bodies(cfg):
    """(name, bytes) of the R1 output as DRF renders it and of the benchmark documents (bytes None for a
    document that is not there)."""
    from rest_framework.renderers import JSONRenderer

    from bench.suite.serializers import BookSerializer

    data.seed(1000)
    uninstall()
    books = data.load_books(1000)
    bodies = [("R1 output (1,000 books)", JSONRenderer().render(BookSerializer(books, many=True).data))]
    for name in data.JSON_DOCUMENTS[:1] if cfg.quick else data.JSON_DOCUMENTS:
        bodies.append((f"{name}.json", data.json_document(name)))
    return bodies


def _missing_document(scenario, name):
    return {"scenario": scenario, "case": name, "base": None, "unit": "document", "contenders": [],
            "skipped": f"{name} not found in {data.JSON_DIR} (the shared data lies beside the checkout)"}


def render_contenders(value):
    import msgspec
    import orjson
    from rest_framework.renderers import JSONRenderer

    missing = brisal.missing("brisal_core.renderers:JSONRenderer")
    brisal_renderer = None if missing else brisal.get("brisal_core.renderers:JSONRenderer")()
    drf_renderer = JSONRenderer()
    to_json_missing = brisal.missing("brisal_core:to_json")
    to_json = None if to_json_missing else brisal.get("brisal_core:to_json")
    default = drf_renderer.encoder_class().default

    def raw_to_json():
        # The renderer's own choices: UNICODE_JSON, COMPACT_JSON and STRICT_JSON at their defaults.
        return to_json(value, ensure_ascii=False, compact=True, allow_nan=False, default=default)

    return [
        _drf("DRF JSONRenderer", lambda: drf_renderer.render(value)),
        Contender(BRISAL, lambda: brisal_renderer.render(value), unavailable=missing),
        Contender("to_json", raw_to_json, unavailable=to_json_missing),
        Contender("orjson.dumps", lambda: orjson.dumps(value), exact=False),
        Contender("msgspec.json.encode", lambda: msgspec.json.encode(value), exact=False),
    ]


def scenario_j1(cfg):
    records = []
    for name, body in json_bodies(cfg):
        if body is None:
            records.append(_missing_document("J1", name))
            continue
        value = json.loads(body)
        contenders = render_contenders(value)
        ref = _reference(contenders[0])
        records.append(run_case("J1", name, contenders, ref, BRISAL, cfg.rounds, cfg.target_s, unit="document"))
    return records


def scenario_j2(cfg):
    import msgspec
    import orjson
    from rest_framework.parsers import JSONParser

    from_json_missing = brisal.missing("brisal_core:from_json")
    from_json = None if from_json_missing else brisal.get("brisal_core:from_json")
    parser_missing = brisal.missing("brisal_core.parsers:JSONParser")
    brisal_parser = None if parser_missing else brisal.get("brisal_core.parsers:JSONParser")()
    drf_parser = JSONParser()
    records = []
    for name, body in json_bodies(cfg):
        if body is None:
            records.append(_missing_document("J2", name))
            continue
        contenders = [
            Contender("from_json", lambda b=body: from_json(b), unavailable=from_json_missing),
            _drf("DRF JSONParser", lambda b=body: drf_parser.parse(io.BytesIO(b))),
            Contender("brisal_core JSONParser", lambda b=body: brisal_parser.parse(io.BytesIO(b)),
                      unavailable=parser_missing),
            Contender("json.loads", lambda b=body: json.loads(b)),
            Contender("orjson.loads", lambda b=body: orjson.loads(b)),
            Contender("msgspec.json.decode", lambda b=body: msgspec.json.decode(b)),
        ]
        ref = json.loads(body)
        records.append(run_case("J2", name, contenders, ref, "from_json", cfg.rounds, cfg.target_s, unit="document"))
    return records


# --- Scaling ----------------------------------------------------------------------------------------

def scenario_scaling(cfg):
    import orjson
    from rest_framework.renderers import JSONRenderer

    from bench.suite.serializers import BookSerializer, handwritten_books

    sizes = [10, 100] if cfg.quick else [10, 100, 1000, 10000]
    data.seed(max(sizes))
    missing = brisal.missing("brisal_core.renderers:JSONRenderer")
    brisal_renderer = None if missing else brisal.get("brisal_core.renderers:JSONRenderer")()
    drf_renderer = JSONRenderer()
    records = []
    for n in sizes:
        books = data.load_books(n)

        def read(books=books):
            return BookSerializer(books, many=True).data

        contenders = [
            _drf(run=read),
            _brisal_installed(read),
            Contender("hand-written", lambda b=books: handwritten_books(b)),
        ]
        ref = _reference(contenders[0])
        records.append(run_case("Scaling R1", f"{n:,} books", contenders, ref, BRISAL, cfg.rounds, cfg.target_s,
                                unit="instance", per=n))
        value = json.loads(drf_renderer.render(ref))
        contenders = [
            _drf("DRF JSONRenderer", lambda v=value: drf_renderer.render(v)),
            Contender(BRISAL, lambda v=value: brisal_renderer.render(v), unavailable=missing),
            Contender("orjson.dumps", lambda v=value: orjson.dumps(v), exact=False),
        ]
        ref = _reference(contenders[0])
        records.append(run_case("Scaling J1", f"{n:,} books", contenders, ref, BRISAL, cfg.rounds, cfg.target_s,
                                unit="instance", per=n))
    return records


# --- E2E --------------------------------------------------------------------------------------------

def scenario_e2e(cfg):
    from bench.suite import e2e

    return e2e.run(cfg)


def scenario_breakdown(cfg):
    from bench.suite import breakdown

    return breakdown.run(cfg)


def scenario_loading(cfg):
    from bench.suite import loading

    return loading.scenario_loading(cfg)


REVERSE_CASES = {
    "namespaced detail, int key": ("api:book-detail", lambda i: {"pk": i}),
    "namespaced detail, slug key": ("api:book-by-slug", lambda i: {"slug": f"book-{i}"}),
    "list pattern, no arguments": ("api:book-list", lambda i: None),
    "re_path with a named group": ("archive", lambda i: {"year": 2000 + i % 30}),
    "i18n_patterns pattern": ("localised", lambda i: {"pk": i}),
}


def scenario_reverse(cfg):
    """django.urls.reverse() per call, as a field's get_url, a method field or {% url %} calls it: Django's
    own against brisal_core installed (its exact reversal core), 100 calls with different values per run."""
    from django.urls import reverse

    records = []
    for case, (name, make) in REVERSE_CASES.items():
        arguments = [make(i) for i in range(1, 101)]

        def run(name=name, arguments=arguments):
            return [reverse(name, kwargs=kwargs) for kwargs in arguments]

        contenders = [Contender("Django", run, enter=uninstall), _brisal_installed(run)]
        ref = _reference(contenders[0])
        records.append(run_case("Reverse", f"reverse() per call: {case}", contenders, ref, BRISAL, cfg.rounds,
                                cfg.target_s, unit="call", per=len(arguments)))
    return records


SCENARIOS = {
    "R1": scenario_r1,
    "R2": scenario_r2,
    "Everyday": scenario_everyday,
    "W1": scenario_w1,
    "J1": scenario_j1,
    "J2": scenario_j2,
    "E2E": scenario_e2e,
    "Breakdown": scenario_breakdown,
    "Scaling": scenario_scaling,
    "Loading": scenario_loading,
    "Reverse": scenario_reverse,
}
