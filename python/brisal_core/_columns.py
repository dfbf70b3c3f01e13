"""The column path: a list serializer that opts in (`brisal_core_columns = True` in its child's Meta)
represents an unevaluated query set from the query's rows, without building model instances.

The query set's own SQL is run as Django runs it when the query set is iterated (its compiler, its
converters), and so is each prefetch's: the same statements in the same order, so the rows come in the
same order. From each row a light object is made that holds what the serializer reads: the loaded
columns (under their attribute names, with `pk` where it is read), each select_related relation it reads
as a nested serializer (None where the join found no row, as Django's populator leaves it), and each
prefetched to-many relation it reads: the list of the related rows (as such objects, for a nested list
serializer) or of their keys, that Django's prefetch would give that instance, in the same order. The
compiled plans then read these objects as they read instances.

Taken only where every value the serializer reads is one Django's instance would give from these columns:
- the serializer: its fields built already, or built by DRF's code alone (DRF builds them when the first
  row reaches the child, after the list's queries; the path needs them before, so a project's get_fields
  or field constructor, which may query, would run first);
- the query set: Django's own QuerySet iteration and ModelIterable, not evaluated yet, no known related
  objects, no database router, no extra select or annotation that Django would set over a field, a class
  attribute or a private name of the instances (an unread one is left out); each prefetch lookup a plain
  name of a to-many relation the serializer reads, and each one read (its query under the same rule);
- each model it reads: Django's own construction (`__init__`, `from_db`, attribute reads), no pre_init or
  post_init receiver; an integer primary key where its to-many relations are read;
- each field: a native plan reading a loaded column (through Django's own column descriptor), `pk`, a
  forward relation in the select_related tree as a compiled nested serializer that fits these rules, a
  forward key's column, or a prefetched many-to-many or reverse foreign key relation of Django's own
  managers, as keys or by a nested list serializer whose fields read the related rows' columns.
Anything else (a method field, a property, a deferred column, a Prefetch object...) keeps the usual path,
and `why_not()` says which part. The query set is left unevaluated: iterating it again queries again.
"""

from __future__ import annotations

import inspect

import django
from django.db import router
from django.db.models.base import DEFERRED, ModelState
from django.db.models.fields import related_descriptors as rd
from django.db.models.query import ModelIterable, QuerySet
from django.db.models.query_utils import DeferredAttribute

from brisal_core import _brisal_core, _classes, _compiler, _construction, _versions
from brisal_core._models import _MODEL_PK, _integer_key_attname

OPTION = "brisal_core_columns"
_SUPPORTED = django.VERSION[:2] in _versions.SUPPORTED_DJANGO
_COLUMN_DESCRIPTORS = (DeferredAttribute, rd.ForeignKeyDeferredAttribute)
_MANY = (rd.ReverseManyToOneDescriptor, rd.ManyToManyDescriptor)
# The representations a list of related keys may be read by (a related row only by a nested serializer)
_KEY_REPRS = ("pk_many", "list")
_ABSENT = object()


class Row:
    """What the serializer reads of one row: the instance's columns and relations as attributes."""

    __slots__ = ("__dict__",)


class _Node:
    """One model's part of the query's rows: its columns and the select_related relations read."""

    def __init__(self, model, start, names):
        self.model = model
        self.start = start
        self.names = names  # attnames of the model's columns in the row, from `start`
        self.pk_at = start + names.index(model._meta.pk.attname)
        self.alias_pk = False  # `pk` is read: the row holds it too
        self.related: dict[str, _Node] = {}  # select_related relations of this model, by field name
        self.read: dict[str, _Node] = {}  # those read (as nested serializers)
        self.many: dict[str, _Many] = {}  # prefetched to-many relations read (root only)


class _Many:
    """A prefetched to-many relation the serializer reads: its descriptor, the node of the prefetch
    query's rows, where in them the key of the instance they belong to is, and how a row is read (its
    key alone, or a nested serializer's columns)."""

    def __init__(self, descriptor, node, key_at, plan):
        self.descriptor = descriptor
        self.node = node
        self.key_at = key_at
        self.plan = plan


def opted_in(child) -> bool:
    meta = getattr(type(child), "Meta", None)
    return _SUPPORTED and getattr(meta, OPTION, False) is True


def represent(child, queryset, side, tz):
    """The list of representations of `queryset` through the compiled side of `child`, from its columns;
    None where the column path cannot give exactly what the usual path gives (nothing has run then). The
    caller has compiled `child` only where unbuilt_fields_reason() allows it."""
    root = _decide(child, queryset)
    if type(root) is str:
        return None
    db = queryset.db
    compiler = queryset.query.get_compiler(using=db)
    results = compiler.execute_sql(chunked_fetch=False)
    rows = list(compiler.results_iter(results))
    made = _brisal_core.column_rows(rows, _plan(root), Row)
    if made and root.many:
        keys = [row[root.pk_at] for row in rows]
        instances = [_stub(root.model, keys[0], db), *keys[1:]]
        for name, many in root.many.items():
            found = _prefetched(many, instances)
            for obj, key in zip(made, keys):
                vars(obj)[name] = found.get(key, [])
    return side.compiled.to_representation_many(made, tz)


def unbuilt_fields_reason(child) -> str | None:
    """Why the fields of `child` must not be built before the list's query runs (None: they are built
    already, or building them runs DRF's code alone)."""
    if "fields" in child.__dict__:
        return None
    problem = _classes.field_building_problem(type(child))
    return None if problem is None else f"its fields are built when the first row reaches it ({problem})"


def why_not(child, queryset) -> str | None:
    """Why the column path does not represent `queryset` through `child` (None: it does). Builds the fields
    of `child` only where the path would."""
    if not opted_in(child):
        return f"{type(child).__name__}.Meta has no {OPTION} = True"
    reason = unbuilt_fields_reason(child)
    if reason:
        return reason
    root = _decide(child, queryset)
    return root if type(root) is str else None


def _decide(child, queryset):
    """The root node of the query's rows, with what the serializer reads of them; or why they do not fit."""
    reason = _queryset_reason(queryset)
    if reason:
        return reason
    probe = queryset.query.chain().get_compiler(using=queryset.db)
    probe.setup_query()
    root = _tree(probe.klass_info, probe.select)
    if type(root) is str:
        return root
    return _set_over_reason(root.model, probe.annotation_col_map) or _fits(child, root, queryset, top=True) or root


def _queryset_reason(queryset) -> str | None:
    cls = type(queryset)
    if not isinstance(queryset, QuerySet):
        return "not a query set"
    if cls.__iter__ is not QuerySet.__iter__ or cls._fetch_all is not QuerySet._fetch_all:
        return f"{cls.__name__} iterates in its own way"
    if queryset._result_cache is not None:
        return "the query set is evaluated already"
    if queryset._iterable_class is not ModelIterable or queryset._fields is not None:
        return "the query set does not yield model instances (values(), values_list()...)"
    if queryset._known_related_objects:
        return "a related manager's query set (its known related objects)"
    if router.routers:
        return "a database router is configured"
    for lookup in queryset._prefetch_related_lookups:
        if type(lookup) is not str or "__" in lookup:
            return f"the prefetch {lookup!r} is not a plain relation name"
    return None


def _tree(klass_info, select):
    """The root node of the query's rows, with its select_related nodes; or why it is laid out otherwise
    than Django's populators read it plainly."""
    if klass_info is None:
        return "the query has no model rows"
    fields = klass_info["select_fields"]
    model = klass_info["model"]
    if not fields or fields != list(range(fields[0], fields[-1] + 1)):
        return f"the columns of {model.__name__} are not together in the rows"
    reason = _construction_reason(model)
    if reason:
        return reason
    names = [col[0].target.attname for col in select[fields[0]:fields[-1] + 1]]
    if model._meta.pk.attname not in names:
        return f"the primary key of {model.__name__} is not loaded"
    node = _Node(model, fields[0], names)
    for info in klass_info.get("related_klass_infos", ()):
        if info["reverse"] or info.get("from_parent"):
            continue  # not read: a field that reads it does not fit
        sub = _tree(info, select)
        if type(sub) is not str:
            node.related[info["field"].name] = sub
    return node


def _set_over_reason(model, annotation_col_map, own=None) -> str | None:
    """Why the query's extra selects and annotations (`annotation_col_map`, every name ModelIterable sets on
    each instance after from_db and the select_related populators) may land on what the instance holds:
    a field's name or attname, a name the model's class defines (a column's descriptor, `pk`, a relation,
    a property...) or a private one (`_state`...). `own` is the name Django's prefetch adds itself."""
    names = {name for field in model._meta.get_fields(include_hidden=True)
             for name in (field.name, getattr(field, "attname", None)) if name}
    for name in annotation_col_map:
        if name != own and (name in names or name.startswith("_")
                            or inspect.getattr_static(model, name, _ABSENT) is not _ABSENT):
            return f"the query sets {name!r} on each {model.__name__} (an extra select or annotation)"
    return None


def _construction_reason(model) -> str | None:
    """Why an instance of `model` may hold other than what Django's construction sets from its columns: the
    code of the project's own that the construction runs (see _construction)."""
    code = _construction.project_code(model)
    if code:
        return f"Django's construction of {model.__name__} runs {', '.join(code)}"
    return None


def _fits(serializer, node, queryset, top=False) -> str | None:
    """Why a field `serializer` reads does not fit `node` (see the module); None when every one fits."""
    compiler = _compiler._Compiler(serializer)
    if compiler.model is not None and compiler.model is not node.model:
        return f"{type(serializer).__name__} is for {compiler.model.__name__}, the rows are {node.model.__name__}"
    for fld in serializer._readable_fields:
        schema = compiler.read_schema(fld, _compiler._DISCARD)
        reason = _field_reason(fld, schema, node, queryset, top)
        if reason:
            return f"{type(serializer).__name__}.{fld.field_name}: {reason}"
    if top:
        unread = [name for name in queryset._prefetch_related_lookups if name not in node.many]
        if unread:  # not made, it would leave out a query the usual path runs
            return f"the prefetch {unread[0]!r} is not read"
    return None


def _field_reason(fld, schema, node, queryset, top) -> str | None:
    get, repr_schema = schema.get("get"), schema["repr"]
    kind = None if get is None else get.get("type")
    if kind == "pk_attname":
        return None if get["attname"] in node.names and _column(node.model, get["attname"]) else \
            f"{get['attname']} is not a loaded column"
    steps = get.get("attrs") if kind in ("many", "attrs") else None
    if kind == "many" or steps and isinstance(steps[-1], dict) and steps[-1]["kind"] == "many":
        # keys (a "many" get) or a nested list (an "attrs" get ending in the relation)
        if not top or len(steps) != 1:
            return "a to-many relation read inside a relation"
        name = steps[0]["name"]
        if name not in queryset._prefetch_related_lookups:
            return f"{name} is not prefetched"
        if name in node.many:
            return f"{name} is read twice"
        many = _many_fit(node.model, steps[0], fld, repr_schema, queryset.db)
        if type(many) is str:
            return many
        node.many[name] = many
        return None
    if kind != "attrs":
        return "its value is read in Python (a method field, a source of '*', its own get_attribute...)"
    return _attrs_reason(fld, steps, repr_schema, node)


def _attrs_reason(fld, steps, repr_schema, node) -> str | None:
    for index, step in enumerate(steps):
        name = step["name"] if isinstance(step, dict) else step
        last = index == len(steps) - 1
        sub = node.related.get(name)
        if sub is not None and isinstance(step, dict) and step["kind"] == "forward":
            node.read[name] = sub
            if not last:
                node = sub
                continue
            if repr_schema["type"] != "nested" or repr_schema.get("many"):
                return f"the related {name} is read otherwise than by a nested serializer"
            return _nested_reason(fld, sub)
        if not last or isinstance(step, dict):
            return f"{name} is not a relation in select_related"
        if name == "pk":
            if inspect.getattr_static(node.model, "pk", None) is not _MODEL_PK:
                return f"{node.model.__name__} has its own pk"
            node.alias_pk = True
            return None
        # A column's value: DRF's field code (native or not) is handed what the instance would give
        return None if name in node.names and _column(node.model, name) else f"{name} is not a loaded column"
    return "no source"


def _nested_reason(serializer, node) -> str | None:
    try:
        side = _compiler.read_side(serializer)
    except Exception as exc:  # reading its fields failed: the usual path meets the same error
        return f"{type(serializer).__name__} cannot be compiled ({type(exc).__name__})"
    if side.compiled is None:
        return f"{type(serializer).__name__} cannot be compiled"
    return _fits(serializer, node, None)


def _column(model, attname) -> bool:
    """True when reading `attname` on an instance gives the column's value: Django's own column descriptor
    over a concrete field, whatever else the class defines."""
    descriptor = inspect.getattr_static(model, attname, None)
    if type(descriptor) not in _COLUMN_DESCRIPTORS:
        return False
    return descriptor.field.concrete and descriptor.field.attname == attname


def _many_fit(model, step, fld, repr_schema, db):
    """The prefetched relation of `model` that the get plan's "many" `step` reads, as the field `fld` reads
    it, or why it does not fit: Django's own managers, matched on `model`'s integer primary key, read as the
    related objects' keys or by a nested list serializer whose child fits the related rows."""
    name = step["name"]
    descriptor = inspect.getattr_static(model, name, None)
    if type(descriptor) not in _MANY:
        return f"{name} is not a many-to-many or reverse foreign key relation"
    pk_attname = _integer_key_attname(model)
    if pk_attname is None:
        return f"the primary key of {model.__name__} is not an integer field"
    kind = repr_schema["type"]
    nested = kind == "nested" and repr_schema.get("many")
    if not nested and (kind not in _KEY_REPRS or kind == "list" and (repr_schema.get("child") or {}).get(
            "type") != "model_attr"):
        return f"{name} is read otherwise than as keys or by a nested list serializer"
    from brisal_core import _prefetch  # (imports DRF's views)

    if not _prefetch._django_manager(descriptor.related_manager_cls):
        return f"the related manager or query set class of {name} is not Django's own"
    if step["required"] != [pk_attname]:  # the key, then the columns the relation joins on
        return f"{name} joins on other than the primary key"
    # The prefetch query's layout, from its compiler set up for a key-only instance (nothing runs)
    queryset, key_name = _prefetch_queryset(descriptor, [_stub(model, 0, db)])
    node, key_at = _layout(queryset, key_name)
    if type(node) is str:
        return node
    if key_at is None:
        return f"the prefetch query of {name} does not load {key_name}"
    if nested:
        reason = _nested_reason(fld.child, node)
        if reason:
            return reason
        return _Many(descriptor, node, key_at, _plan(node))
    return _Many(descriptor, node, key_at, (node.pk_at, (node.model._meta.pk.attname,), node.pk_at, True, ()))


def _layout(queryset, key_name, compiler=None):
    """(node of the rows, position of the instance's key in them) of a prefetch query set, from its
    compiler (a probe of it unless one that has run is given)."""
    if compiler is None:
        compiler = queryset.query.chain().get_compiler(using=queryset.db)
        compiler.setup_query()
    node = _tree(compiler.klass_info, compiler.select)
    if type(node) is str:
        return node, None
    reason = _set_over_reason(node.model, compiler.annotation_col_map, key_name)
    if reason:
        return reason, None
    if key_name in compiler.annotation_col_map:
        return node, compiler.annotation_col_map[key_name]
    if key_name in node.names:
        return node, node.start + node.names.index(key_name)
    return node, None


def _plan(node):
    """The node as the extension's column_rows reads it."""
    return (node.start, tuple(node.names), node.pk_at, node.alias_pk,
            tuple((name, _plan(sub)) for name, sub in node.read.items()))


def _stub(model, pk, db):
    """An instance of `model` with its primary key alone, loaded from `db`: what Django's prefetch reads of
    the first instance (the related manager made for it, and the query's instance hint)."""
    fields = model._meta.concrete_fields
    pk_attname = model._meta.pk.attname
    values = [pk if field.attname == pk_attname else DEFERRED for field in fields]
    return _brisal_core.build_instance(model, ModelState, fields, values, db, None, DEFERRED)


def _prefetch_queryset(descriptor, instances):
    """(the query set Django's prefetch of the relation runs for `instances`, the name of the column that
    holds each related row's instance key). `instances` is the first instance and then the other
    instances' keys: the prefetch reads only the first one itself, and filters on all of them, which puts
    the keys in the query's parameters as the instances would (integer keys, matched on the primary key)."""
    manager = descriptor.related_manager_cls(instances[0])
    if type(descriptor) is rd.ManyToManyDescriptor:
        if hasattr(manager, "get_prefetch_querysets"):
            queryset = manager.get_prefetch_querysets(instances)[0]
        else:  # Django 4.2
            queryset = manager.get_prefetch_queryset(instances)[0]
        fk = manager.through._meta.get_field(manager.source_field_name)
        return queryset, f"_prefetch_related_val_{fk.local_related_fields[0].attname}"
    # Django's reverse foreign key prefetch, up to its loop over the related objects (which sets each one's
    # cached instance: nothing these rows are read for)
    queryset = super(type(manager), manager).get_queryset()
    queryset._add_hints(instance=instances[0])
    queryset = queryset.using(queryset._db or manager._db)
    queryset = rd._filter_prefetch_queryset(queryset, manager.field.name, instances)
    return queryset, manager.field.attname


def _prefetched(many, instances):
    """{instance key: [Row, ...]}: the related rows of the instances, matched to them as Django's prefetch
    matches the related objects, in the query's order."""
    queryset, key_name = _prefetch_queryset(many.descriptor, instances)
    compiler = queryset.query.get_compiler(using=queryset.db)
    results = compiler.execute_sql(chunked_fetch=False)
    node, key_at = _layout(queryset, key_name, compiler)
    if type(node) is str or node.names != many.node.names or node.start != many.node.start or key_at != many.key_at:
        raise RuntimeError(f"the prefetch query of {key_name!r} is laid out otherwise than its probe found")
    rows = list(compiler.results_iter(results))
    found: dict = {}
    for obj, row in zip(_brisal_core.column_rows(rows, many.plan, Row), rows):
        found.setdefault(row[key_at], []).append(obj)
    return found
