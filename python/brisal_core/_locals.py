"""Fast reads of the per-thread values Django keeps in asgiref Locals (the active zone and language, the
URLconf and script prefix of the request being served).

A Local's attribute look-up takes a lock and, when nothing is set (the usual case), raises and formats
an AttributeError: about 4 us per read. A reader goes straight to the Local's storage, the context
variable that holds an immutable (thread id, data) record, and applies the Local's own rule: a record
written by another thread is not visible. It is used only while the Local has exactly that structure,
and only while the module still holds that Local (a test may swap it)."""

from __future__ import annotations

import threading
from typing import Any, Callable


def storage(module: Any, name: str) -> tuple[Any, Any, type] | None:
    """(the Local held at `module.name`, the context variable it keeps its records in, the record type),
    or None when the Local does not have a structure the readers know."""
    try:
        import contextvars

        from asgiref import local as asgiref_local

        local = getattr(module, name)
        # asgiref 3.13's default Local, or an older Local (3.12) that is not thread-critical: both keep the
        # values in the same context-variable storage and read it by the same rule.
        if type(local) is getattr(asgiref_local, "_DefaultLocal", None):
            pass
        elif type(local) is asgiref_local.Local and object.__getattribute__(local, "_thread_critical") is False:
            pass
        else:
            return None
        storage = object.__getattribute__(local, "_storage")
        if type(storage) is not asgiref_local._CVar:
            return None
        variable = object.__getattribute__(storage, "_data")
        if type(variable) is not contextvars.ContextVar:
            return None
        record_type = asgiref_local._Storage
        if not {"thread_id", "data"} <= set(getattr(record_type, "__slots__", ()) or
                                           getattr(record_type, "__dataclass_fields__", {})):
            return None
    except (ImportError, AttributeError):
        return None
    return local, variable, record_type


def value_reader(module: Any, name: str) -> Callable[[Any], Any] | None:
    """A function `read(default)` equal to `getattr(getattr(module, name), "value", default)`, or None when
    the Local held there does not have a structure the reader knows."""
    found = storage(module, name)
    if found is None:
        return None
    local, variable, _ = found
    get_ident = threading.get_ident
    get_record = variable.get
    namespace = vars(module)

    def read(default):
        if namespace.get(name) is not local:
            return getattr(getattr(module, name), "value", default)
        record = get_record(None)
        if record is not None and record.thread_id == get_ident():
            try:
                return record.data["value"]
            except KeyError:
                pass
        return default

    return read


def plain_reader(module: Any, name: str) -> Callable[[Any], Any]:
    """`value_reader`, or Django's own attribute look-up where the Local is not one the reader knows."""
    read = value_reader(module, name)
    if read is not None:
        return read
    return lambda default: getattr(getattr(module, name), "value", default)
