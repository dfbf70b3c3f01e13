"""How compiled plans hold fields and serializer methods: weakly, so that a compiled serializer kept on
its serializer instance forms no uncollectable cycle."""

from __future__ import annotations

import inspect
import weakref

# A CompiledSerializer does not take part in the interpreter's cycle collection, and it is kept on the
# serializer instance that it was compiled from. Fields (and bound methods) refer back to that
# serializer, so strong references from the compiled object to them would form a cycle that is never
# collected: every compiled serializer, with its instance data, would live for ever. The compiled
# object therefore holds fields through weak proxies and methods through weak references; the
# serializer instance keeps them alive for as long as the compiled object is used through it.


def _weak(obj):
    """A weak proxy of a field (attribute access and calls go to the field while it lives)."""
    try:
        return weakref.proxy(obj)
    except TypeError:  # an object that cannot be weakly referenced cannot refer back either
        return obj


class _WeakCallable:
    """Calls a method or callable through a weak reference (see above)."""

    __slots__ = ("ref",)

    def __init__(self, ref):
        self.ref = ref

    def __call__(self, *args):
        target = self.ref()
        if target is None:
            raise ReferenceError("the serializer of this compiled plan no longer exists")
        return target(*args)


def _weak_callable(method):
    """Bound methods are held weakly; any other callable (a function, which does not refer back to the
    serializer) is held as it is, since it may exist only through this reference."""
    if inspect.ismethod(method):
        return _WeakCallable(weakref.WeakMethod(method))
    return method


class _LoopHook(_WeakCallable):
    """A serializer's method called from within its field loop (a SerializerMethodField's method, a
    validate_<field> method). DRF's loop walks the serializer's fields dict itself, so code that adds or
    removes a field while it runs makes DRF's next step raise; this raises the same right after the call."""

    __slots__ = ("inner", "size")

    def __init__(self, ref, inner):
        super().__init__(ref)
        self.inner = weakref.ref(inner)
        self.size = len(inner.fields)

    def __call__(self, *args):
        target = self.ref()
        if target is None:
            raise ReferenceError("the serializer of this compiled plan no longer exists")
        result = target(*args)
        fields = self.inner()
        if fields is not None and len(fields.fields) != self.size:
            raise RuntimeError("dictionary changed size during iteration")
        return result


def _loop_hook(method, serializer):
    """`method` of `serializer` held weakly and watched as `_LoopHook` describes, where the serializer's
    fields are DRF's BindingDict; else as `_weak_callable` holds it."""
    fields = serializer.__dict__.get("fields")
    if inspect.ismethod(method) and isinstance(getattr(fields, "fields", None), dict):
        try:
            return _LoopHook(weakref.WeakMethod(method), fields)
        except TypeError:  # fields that cannot be weakly referenced
            pass
    return _weak_callable(method)


class ClassMap:
    """Facts about classes kept exactly as long as the class lives: keyed by the class's id, with a weak
    reference whose callback drops the entry when the class is freed, so that classes made at run time
    (per request, by a factory) are not kept. A value must not refer to its class, or the class would
    never be freed."""

    __slots__ = ("_data",)

    def __init__(self):
        self._data: dict = {}

    def get(self, cls, default=None):
        item = self._data.get(id(cls))
        if item is not None and item[0]() is cls:
            return item[1]
        return default

    def set(self, cls, value) -> None:
        key = id(cls)
        data = self._data

        def drop(ref, key=key, data=data):
            item = data.get(key)
            if item is not None and item[0] is ref:
                del data[key]

        data[key] = (weakref.ref(cls, drop), value)

    def clear(self) -> None:
        self._data.clear()

    def __len__(self) -> int:
        return len(self._data)
