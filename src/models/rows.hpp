// ConvertedRows: SQLCompiler.apply_converters as an iterator, for the host's model loading. See
// models/rows.cpp.
#pragma once

#include <Python.h>

namespace models {

PyTypeObject* converted_rows_type();

}  // namespace models
