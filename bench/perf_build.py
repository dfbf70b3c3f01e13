"""What building the native plans costs: CompiledSerializer(read, write) from the field schemas of the
demo serializers, built once before timing. Prints the time per build; under
`valgrind --tool=callgrind --toggle-collect='*compiled_new*'` (or any build entry) the instruction
count compares two builds of the extension without machine noise.

    .venv/bin/python bench/perf_build.py [--number 2000]
"""

import argparse
import time

import perf_setup  # noqa: F401  (Django configured as the demo does)

from brisal_core import CompiledSerializer, _accel, _compiler


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--number", type=int, default=2000)
    args = parser.parse_args()
    _accel.ensure_configured()
    from bookstore.serializers import AuthorSerializer, BookRowSerializer, ReviewImportSerializer

    for cls in (AuthorSerializer, BookRowSerializer, ReviewImportSerializer):
        ser = cls()
        compiler = _compiler._Compiler(ser)
        read = [compiler.read_schema(fld, []) for fld in ser._readable_fields]
        write = [compiler.write_schema(fld, []) for fld in ser._writable_fields]
        start = time.process_time()
        for _ in range(args.number):
            CompiledSerializer(read, write)
        print(f"{cls.__name__:24s} {(time.process_time() - start) / args.number * 1e6:7.2f} us")


if __name__ == "__main__":
    main()
