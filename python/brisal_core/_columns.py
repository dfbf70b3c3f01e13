"""The column path: a list serializer that opts in (`brisal_core_columns = True` in its child's Meta)
represents an unevaluated query set from the query's rows, without building model instances.

The query set's own SQL is run as Django runs it when the query set is iterated (its compiler, its
converters), and so is each prefetch's: the same statements in the same order, so the rows come in the
same order. From each row a light object is made that holds what the serializer reads: the loaded
columns (under their attribute names, with `pk` where it is read), each select_related relation it reads
as a nested serializer (None where the join found no row, as Django's populator leaves it), and each
prefetched to-many relation it reads as keys: the list of related keys Django's prefetch would give that
instance, in the same order. The compiled plans then read these objects as they read instances.

Taken only where every value the serializer reads is one Django's instance would give from these columns:
- the query set: Django's own QuerySet iteration and ModelIterable, not evaluated yet, no known related
  objects; each prefetch lookup a plain name of a to-many relation the serializer reads as keys;
- each model it reads: Django's own construction (`__init__`, `from_db`, attribute reads), no pre_init or
  post_init receiver, an integer primary key where its to-many keys are read;
- each field: a native plan reading a loaded column (through Django's own column descriptor), a forward
  relation in the select_related tree as a compiled nested serializer, a forward key's column, or the
  keys of a prefetched many-to-many or reverse foreign key relation of Django's own managers.
Anything else (a method field, a property, a deferred column, a Prefetch object, a database router...)
keeps the usual path. The query set is left unevaluated: iterating it again queries again.
"""

from __future__ import annotations

import inspect

import django
from django.db import router
from django.db.models import Model, signals
from django.db.models.base import DEFERRED, ModelState
from django.db.models.fields import IntegerField
from django.db.models.fields import related_descriptors as rd
from django.db.models.query import ModelIterable, QuerySet
from django.db.models.query_utils import DeferredAttribute

from brisal_core import _brisal_core, _compiler, _versions

OPTION = "brisal_core_columns"
_SUPPORTED = django.VERSION[:2] in _versions.SUPPORTED_DJANGO
_MODEL_PK = vars(Model)["pk"]
_COLUMN_DESCRIPTORS = (DeferredAttribute, rd.ForeignKeyDeferredAttribute)
_FORWARD = (rd.ForwardManyToOneDescriptor, rd.ForwardOneToOneDescriptor)
_MANY = (rd.ReverseManyToOneDescriptor, rd.ManyToManyDescriptor)
# The representations a list of related keys may be read by (a related row only by a nested serializer)
_KEY_REPRS = ("pk_many", "list")
_new = object.__new__


class Row:
    """What the serializer reads of one row: the instance's columns and relations as attributes."""

    __slots__ = ("__dict__",)


class _Node:
    """One model's part of the query's rows: its columns and the select_related relations read."""

    def __init__(self, model, start, names):
        self.model = model
        self.start = start
        self.names = names  # attnames of the model's columns in the row, from `start`
        self.end = start + len(names)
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
    None where the column path cannot give exactly what the usual path gives (nothing has run then)."""
    if not _plain_queryset(queryset):
        return None
    db = queryset.db
    probe = queryset.query.chain().get_compiler(using=db)
    probe.setup_query()
    root = _tree(probe.klass_info, probe.select)
    if root is None or not _fits(child, root, queryset, top=True):
        return None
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


def _plain_queryset(queryset) -> bool:
    cls = type(queryset)
    return (
        cls.__iter__ is QuerySet.__iter__ and cls._fetch_all is QuerySet._fetch_all
        and queryset._result_cache is None and queryset._iterable_class is ModelIterable
        and not queryset._known_related_objects and queryset._fields is None and not router.routers
        and all(type(lookup) is str and "__" not in lookup for lookup in queryset._prefetch_related_lookups)
    )


def _tree(klass_info, select):
    """The root node of the query's rows, with its select_related nodes; None where a part is laid out
    otherwise than Django's populators read it plainly."""
    if klass_info is None:
        return None
    fields = klass_info["select_fields"]
    model = klass_info["model"]
    if not fields or fields != list(range(fields[0], fields[-1] + 1)) or not _own_construction(model):
        return None
    names = [col[0].target.attname for col in select[fields[0]:fields[-1] + 1]]
    if model._meta.pk.attname not in names:
        return None
    node = _Node(model, fields[0], names)
    for info in klass_info.get("related_klass_infos", ()):
        if info["reverse"] or info.get("from_parent"):
            continue  # not read: a field that reads it does not fit
        sub = _tree(info, select)
        if sub is not None:
            node.related[info["field"].name] = sub
    return node


def _own_construction(model) -> bool:
    """True when an instance of `model` holds what Django's construction sets, as read from its columns."""
    return (
        model.__init__ is Model.__init__ and inspect.getattr_static(model, "from_db") is vars(Model)["from_db"]
        and model.__getattribute__ is object.__getattribute__
        and not signals.pre_init.has_listeners(model) and not signals.post_init.has_listeners(model)
    )


def _fits(serializer, node, queryset, top=False) -> bool:
    """True when every field `serializer` reads fits `node` (see the module)."""
    compiler = _compiler._Compiler(serializer)
    if compiler.model is not None and compiler.model is not node.model:
        return False
    for fld in serializer._readable_fields:
        schema = compiler.read_schema(fld, _compiler._DISCARD)
        get, repr_schema = schema.get("get"), schema["repr"]
        kind = None if get is None else get.get("type")
        if kind == "pk_attname":
            if get["attname"] not in node.names or not _column(node.model, get["attname"]):
                return False
            continue
        steps = get.get("attrs") if kind in ("many", "attrs") else None
        if kind == "many" or steps and isinstance(steps[-1], dict) and steps[-1]["kind"] == "many":
            # keys (a "many" get) or a nested list (an "attrs" get ending in the relation)
            if not top or len(steps) != 1:
                return False
            name = steps[0]["name"]
            if name not in queryset._prefetch_related_lookups or name in node.many:
                return False
            many = _many_fit(node.model, name, fld, repr_schema, queryset.db)
            if many is None:
                return False
            node.many[name] = many
            continue
        if kind != "attrs" or not _attrs_fit(fld, get["attrs"], repr_schema, node):
            return False
    if top and set(node.many) != set(queryset._prefetch_related_lookups):
        return False  # a prefetch not read would not be made: the same queries or none
    return True


def _attrs_fit(fld, steps, repr_schema, node) -> bool:
    for index, step in enumerate(steps):
        name = step["name"] if isinstance(step, dict) else step
        last = index == len(steps) - 1
        sub = node.related.get(name)
        if sub is not None and isinstance(step, dict) and step["kind"] == "forward":
            if last:
                if repr_schema["type"] != "nested" or repr_schema.get("many"):
                    return False
                node.read[name] = sub
                return _nested_fits(fld, sub)
            node.read[name] = sub
            node = sub
            continue
        if not last or isinstance(step, dict):
            return False
        if name == "pk":
            if inspect.getattr_static(node.model, "pk", None) is not _MODEL_PK:
                return False
            node.alias_pk = True
            return True
        # A column's value: DRF's field code (native or not) is handed what the instance would give
        return name in node.names and _column(node.model, name)
    return False


def _nested_fits(fld, sub) -> bool:
    try:
        side = _compiler.read_side(fld)
    except Exception:  # reading its fields failed: the usual path meets the same error
        return False
    return side.compiled is not None and _fits(fld, sub, None)


def _column(model, attname) -> bool:
    """True when reading `attname` on an instance gives the column's value: Django's own column descriptor
    over a concrete field, whatever else the class defines."""
    descriptor = inspect.getattr_static(model, attname, None)
    if type(descriptor) not in _COLUMN_DESCRIPTORS:
        return False
    return descriptor.field.concrete and descriptor.field.attname == attname


def _many_fit(model, name, fld, repr_schema, db):
    """The prefetched relation `name` of `model` as the field `fld` reads it, or None where it does not
    fit: Django's own managers, matched on `model`'s integer primary key, read as the related objects' keys
    or by a nested list serializer whose child fits the related rows."""
    descriptor = inspect.getattr_static(model, name, None)
    if type(descriptor) not in _MANY or not _integer_pk(model):
        return None
    kind = repr_schema["type"]
    nested = kind == "nested" and repr_schema.get("many")
    if not nested and (kind not in _KEY_REPRS or kind == "list" and (repr_schema.get("child") or {}).get(
            "type") != "model_attr"):
        return None
    from brisal_core import _prefetch  # (imports DRF's views)

    if not _prefetch._django_manager(descriptor.related_manager_cls):
        return None
    if type(descriptor) is rd.ReverseManyToOneDescriptor:
        joined = [f.attname for f in descriptor.field.foreign_related_fields]
    else:
        m2m = descriptor.field
        through = descriptor.rel.through._meta
        source = through.get_field(m2m.m2m_reverse_field_name() if descriptor.reverse else m2m.m2m_field_name())
        joined = [rh.attname for _lh, rh in source.related_fields]
    if joined != [model._meta.pk.attname]:
        return None
    # The prefetch query's layout, from its compiler set up for a key-only instance (nothing runs)
    queryset, key_name = _prefetch_queryset(descriptor, [_stub(model, 0, db)])
    node, key_at = _layout(queryset, key_name)
    if node is None or key_at is None:
        return None
    if nested:
        child = fld.child
        try:
            side = _compiler.read_side(child)
        except Exception:  # reading its fields failed: the usual path meets the same error
            return None
        if side.compiled is None or not _fits(child, node, None):
            return None
        return _Many(descriptor, node, key_at, _plan(node))
    return _Many(descriptor, node, key_at, (node.pk_at, (node.model._meta.pk.attname,), node.pk_at, True, ()))


def _layout(queryset, key_name, compiler=None):
    """(node of the rows, position of the instance's key in them) of a prefetch query set, from its
    compiler (a probe of it unless one that has run is given)."""
    if compiler is None:
        compiler = queryset.query.chain().get_compiler(using=queryset.db)
        compiler.setup_query()
    node = _tree(compiler.klass_info, compiler.select)
    if node is None:
        return None, None
    if key_name in compiler.annotation_col_map:
        return node, compiler.annotation_col_map[key_name]
    if key_name in node.names:
        return node, node.start + node.names.index(key_name)
    return node, None


def _integer_pk(model) -> bool:
    pk = model._meta.pk
    return (pk is not None and pk.concrete and isinstance(pk, IntegerField)
            and inspect.getattr_static(model, "pk", None) is _MODEL_PK)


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
    if node is None or node.names != many.node.names or node.start != many.node.start or key_at != many.key_at:
        raise RuntimeError(f"the prefetch query of {key_name!r} is laid out otherwise than its probe found")
    rows = list(compiler.results_iter(results))
    found: dict = {}
    for obj, row in zip(_brisal_core.column_rows(rows, many.plan, Row), rows):
        found.setdefault(row[key_at], []).append(obj)
    return found
