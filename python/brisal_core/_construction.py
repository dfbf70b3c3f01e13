"""What Django's code runs to make an instance of a model from a loaded row, beyond Django's own functions:
one decision, read from everything that construction runs, shared by model loading (what explain() and
stats() say of a model), the column path (which makes no instances, so it is taken only where there is
nothing of the kind) and prefetch.

Django's `from_db` calls `cls(*values)`: the metaclass's `__call__`, each `__new__` and `__init__` found
along the class's MRO (a project's `__init__` before Model's reaches it through `super()`, and one after
Model's is reached by Model.__init__'s closing `super().__init__()`), `__setattr__` for the `_state` and
every column, `__getattribute__` for the reads Model.__init__ makes, and the pre_init and post_init
receivers for the class. A `from_db` of the class's own replaces the whole call.
"""

from __future__ import annotations

import inspect

from django.db.models import Model, signals

from brisal_core import _installed

_METHODS = ("__new__", "__init__", "__setattr__", "__getattribute__")


def project_code(model) -> list[str]:
    """The code of the project (or of another package) that Django's construction of a loaded `model`
    instance runs, each as "Class.method" or "a post_init receiver", in the order it runs."""
    found = []
    from_db = inspect.getattr_static(model, "from_db", None)
    owner = next((klass for klass in model.__mro__ if "from_db" in vars(klass)), None)
    if owner is not None and owner is not Model:
        found.append(f"{owner.__name__}.from_db")
    elif from_db is not None and not _installed.own(Model, "from_db"):
        found.append("Model.from_db (not Django's own)")
    metaclass = type(model)
    caller = next((klass for klass in metaclass.__mro__ if "__call__" in vars(klass)), type)
    if caller is not type:
        found.append(f"{caller.__name__}.__call__")
    if signals.pre_init.has_listeners(model):
        found.append("a pre_init receiver")
    for klass in model.__mro__:
        if klass is object:
            break
        for name in _METHODS:
            if name in vars(klass):
                if klass is Model:
                    if name == "__init__" and not _installed.own(Model, name):
                        found.append("Model.__init__ (not Django's own)")
                else:
                    found.append(f"{klass.__name__}.{name}")
    if signals.post_init.has_listeners(model):
        found.append("a post_init receiver")
    return found


def reads_itself(model) -> str | None:
    """Where the class reads its attributes through code of its own, or has a `__class__` of its own (Model's
    native __init__ then leaves the instance to Django's, which reads `self.__class__` and `self._meta`),
    the method that does."""
    for klass in model.__mro__:
        if klass is object:
            return None
        for name in ("__getattribute__", "__getattr__"):
            if name in vars(klass):
                return f"{klass.__name__}.{name}"
        if klass is not Model and "__class__" in vars(klass):
            return f"{klass.__name__}.__class__"
    return None
