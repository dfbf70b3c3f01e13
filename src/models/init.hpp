// ModelInit: Model.__init__ for the host's model loading, and the signal sending it shares with
// ModelLoader. See models/init.cpp.
#pragma once

#include <Python.h>

#include "tools/ref.hpp"
#include "tools/runtime.hpp"

namespace models {

PyTypeObject* model_init_type();

// True when `obj` is a ModelInit made for `loader`.
bool init_of(PyObject* obj, PyObject* loader);

// `signal.send` as Django's code looks it up, in `send` (a new reference); returns 1 when that is Django's
// own Signal.send (`django_send`) bound to `signal` and it would return at its first test, calling no
// receiver (no receivers at all, or `sender`'s entry in the signal's sender cache is `no_receivers`), 0
// when it must be called, -1 with an exception set.
int signal_silent(const tools::Names& names, PyObject* signal, PyObject* sender, PyObject* django_send,
                  PyObject* no_receivers, tools::Ref& send);

}  // namespace models
