"""Runtime counters: per serializer class, how its calls were served; off unless switched on, exact under
threads, cleared on request."""

import threading

import pytest
from rest_framework import serializers

import brisal_core
from brisal_core import _stats
from tests.apps.hostapp.harness import accelerated


class Counted(serializers.Serializer):
    n = serializers.IntegerField()


class OwnField(serializers.IntegerField):
    def to_representation(self, value):
        return -value


class CountedUnshared(serializers.Serializer):
    """Its instances keep plans of their own: a field class of its own converts in Python."""

    n = serializers.IntegerField()
    m = OwnField(source="n", read_only=True)


NAME = f"{__name__}.Counted"
UNSHARED_NAME = f"{__name__}.CountedUnshared"


@pytest.fixture
def counting():
    brisal_core.stats(enable=True, reset=True)
    try:
        with accelerated(eager=False):
            yield
    finally:
        brisal_core.stats(enable=False, reset=True)


def test_calls_are_counted_by_how_they_were_served(counting):
    for _ in range(3):
        Counted({"n": 1}).data
        Counted(data={"n": 1}).is_valid()
    Counted(data=[("n", 1)]).is_valid()
    Counted([{"n": 1}] * 2, many=True).data
    Counted([{"n": 1}] * 5, many=True).data
    reused = CountedUnshared()
    for _ in range(3):
        reused.to_representation({"n": 1})
    counts = brisal_core.stats()["serializers"]
    assert counts[NAME]["representation"] == {_stats.FIRST_USE: 1, _stats.SHARED: 2}
    assert counts[NAME]["validation"] == {_stats.SHARED: 3, _stats.NOT_A_DICT: 1}  # the class was met before
    assert counts[NAME]["list"] == {_stats.SHARED: 2, "items, " + _stats.SHARED: 7}
    assert counts[UNSHARED_NAME]["representation"] == {_stats.FIRST_USE: 1, _stats.NATIVE: 2}


def test_short_lists_and_reset(counting):
    CountedUnshared([{"n": 1}] * 2, many=True).data
    before = brisal_core.stats(reset=True)
    assert before["serializers"][UNSHARED_NAME]["list"] == {_stats.SHORT_LIST: 1, "items, " + _stats.SHORT_LIST: 2}
    assert {key: value for key, value in brisal_core.stats().items() if key != "loading"} == {
        "enabled": True, "serializers": {}, "reversal": {"native": 0, "django": {}},
        "verify": {"verified": {}, "differences": {}}}


def test_off_by_default_counts_nothing():
    brisal_core.stats(reset=True)
    assert brisal_core.stats()["enabled"] is False
    with accelerated(eager=False):
        Counted({"n": 1}).data
    assert brisal_core.stats()["serializers"] == {}


def test_counts_are_exact_under_threads(counting):
    def work():
        for _ in range(200):
            Counted({"n": 1}).data

    threads = [threading.Thread(target=work) for _ in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert sum(brisal_core.stats()["serializers"][NAME]["representation"].values()) == 1600
