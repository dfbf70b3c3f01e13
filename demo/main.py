"""Shows the extension at work on a small compiled serializer."""

import pprint

from brisal_core import _brisal_core as native

read_fields = [
    {"name": "id", "field": None, "get": {"type": "pk_attname", "attname": "id"}, "repr": {"type": "int"}},
    {"name": "title", "field": None, "get": {"type": "attrs", "attrs": ["title"]}, "repr": {"type": "str"}},
    {"name": "price", "field": None, "get": {"type": "attrs", "attrs": ["price"]},
     "repr": {"type": "decimal", "decimal_places": 2, "max_digits": 8}},
    {"name": "tags", "field": None, "get": {"type": "attrs", "attrs": ["tags"]},
     "repr": {"type": "list", "child": {"type": "str"}, "child_field": None}},
]
write_fields = [
    {"name": "title", "field": None, "source_attrs": ["title"], "val": {"type": "char", "max_length": 100}},
    {"name": "price", "field": None, "source_attrs": ["price"], "python_validators": True,
     "val": {"type": "decimal", "max_digits": 8, "decimal_places": 2}},
]

compiled = native.CompiledSerializer(read_fields, write_fields)
print(compiled)
pprint.pprint(compiled.describe(), sort_dicts=False)
