"""Recursive serializers and serializer classes made per request, DRF alone against brisal_core installed,
as ratios within one run (median of alternating rounds):

- a recursive tree serializer (get_fields adds a list of itself), output and input, one new root per call
  and one reused instance;
- a serializer class built per call (field selection), used once.

    .venv/bin/python bench/perf_nested.py
"""

import statistics
import time

import perf_setup  # noqa: F401  (configures Django)

import brisal_core
from rest_framework import serializers


class Node(serializers.Serializer):
    label = serializers.CharField()

    def get_fields(self):
        fields = super().get_fields()
        fields["children"] = Node(many=True, required=False)
        return fields


TREE = {"label": "root", "children": [{"label": c, "children": []} for c in "abcd"]}
DEEP = {"label": "root", "children": [{"label": c, "children": [{"label": c + d, "children": []} for d in "abcd"]}
                                      for c in "abcd"]}
REUSED = Node()


def dynamic_class():
    cls = type("Picked", (serializers.Serializer,), {"a": serializers.IntegerField(),
                                                     "b": serializers.CharField()})
    return cls({"a": 1, "b": "x"}).data


CASES = {
    "tree .data (4 children)": lambda: Node(TREE).data,
    "tree .data (4x4)": lambda: Node(DEEP).data,
    "tree is_valid (4 children)": lambda: Node(data=TREE).is_valid(),
    "tree, reused instance (4x4)": lambda: REUSED.to_representation(DEEP),
    "class made per call, used once": dynamic_class,
}


def timed(call, number):
    start = time.process_time()
    for _ in range(number):
        call()
    return (time.process_time() - start) / number


def main():
    print(f"{'case':<34} {'DRF us':>9} {'brisal us':>10} {'DRF/brisal':>11}")
    for name, call in CASES.items():
        drf, ours = [], []
        for _ in range(7):
            brisal_core.uninstall()
            drf.append(timed(call, 300))
            brisal_core.install()
            ours.append(timed(call, 300))
        brisal_core.uninstall()
        a, b = statistics.median(drf) * 1e6, statistics.median(ours) * 1e6
        print(f"{name:<34} {a:>9.1f} {b:>10.1f} {a / b:>11.2f}")


if __name__ == "__main__":
    main()
