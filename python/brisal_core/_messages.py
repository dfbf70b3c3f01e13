"""The text of a field's error message at the moment it is formatted, for the native error path.

DRF's messages are lazy translations (`gettext_lazy`): `message.format(**kwargs)` calls Django's
gettext(text) and formats its result. Django's gettext reads the active translation from an asgiref
Local, which costs about 4 us when no language is activated, more than the rest of a failing field
together. `message_text` gives what that gettext call gives, reading the Local straight from its
storage (see _locals); anything it does not recognise is returned unchanged, and its own format()
runs as before."""

from __future__ import annotations

import weakref

from django.utils import functional, translation
from django.utils.translation import trans_real

from brisal_core import _locals

_GETTEXT = translation.gettext
_UNPICKLE = functional._lazy_proxy_unpickle
_read_translation = _locals.plain_reader(trans_real, "_active")

# Django's translation objects, each with the texts its gettext() gave: a DjangoTranslation's catalog
# and fallbacks are complete once it is made (a change of the translation settings makes new ones), so
# gettext() of the same message gives the same text. Weakly keyed, so a dropped translation goes with
# its texts; bounded, as messages may be made at run time.
_texts: dict = {}  # id(translation) -> (weak reference to it, {message: text})
_TEXTS_BOUND = 4096

# The lazy messages found to be gettext_lazy(text) of an exact str, each with that text: a lazy proxy's
# function and arguments are fixed when it is made. Weakly keyed and bounded as above.
_sources: dict = {}  # id(message) -> (weak reference to it, text, text with its line ends made "\n")


def _is_lazy_proxy(cls) -> bool:
    return cls.__module__ == "django.utils.functional" and cls.__qualname__ == "lazy.<locals>.__proxy__"


def _gettext(message: str, eol_message: str) -> str:
    """django.utils.translation.gettext(message) for an exact str, given its line ends made "\\n"."""
    if vars(translation._trans).get("gettext") is not trans_real.gettext or trans_real._default is None:
        return _GETTEXT(message)
    # trans_real.gettext, its default translation already made
    if not eol_message:
        return _GETTEXT(message)
    translation_object = _read_translation(trans_real._default)
    entry = _texts.get(id(translation_object))
    if entry is None or entry[0]() is not translation_object:
        if type(translation_object) is not trans_real.DjangoTranslation:
            return translation_object.gettext(eol_message)
        key = id(translation_object)
        entry = _texts[key] = (weakref.ref(translation_object, lambda _, key=key: _texts.pop(key, None)), {})
    texts = entry[1]
    text = texts.get(eol_message)
    if text is None:
        text = translation_object.gettext(eol_message)
        if len(texts) >= _TEXTS_BOUND:
            texts.clear()
        texts[eol_message] = text
    return text


def message_text(message):
    """What `message.format` formats: the text of a `gettext_lazy` message in the active language now,
    or `message` itself."""
    entry = _sources.get(id(message))
    if entry is not None and entry[0]() is message:
        return _gettext(entry[1], entry[2])
    if not _is_lazy_proxy(type(message)):
        return message
    unpickle, payload = message.__reduce__()
    if unpickle is not _UNPICKLE or len(payload) != 4:
        return message
    func, args, kwargs, result_class = payload
    if func is not _GETTEXT or result_class is not str or kwargs or len(args) != 1 or type(args[0]) is not str:
        return message
    text = args[0]
    eol_text = text.replace("\r\n", "\n").replace("\r", "\n")
    try:
        key = id(message)
        ref = weakref.ref(message, lambda _, key=key: _sources.pop(key, None))
    except TypeError:  # a proxy class without weak references
        return _gettext(text, eol_text)
    if len(_sources) >= _TEXTS_BOUND:
        _sources.clear()
    _sources[key] = (ref, text, eol_text)
    return _gettext(text, eol_text)
