"""The zone that the installed loops pass to the native datetime plans is the one DRF's DateTimeField
uses at that moment (default_timezone()), wherever the call runs."""

import asyncio
import threading
import zoneinfo

import pytest
from django.test import override_settings
from django.utils import timezone
from rest_framework import fields

from brisal_core import _accel

PARIS = zoneinfo.ZoneInfo("Europe/Paris")
TOKYO = zoneinfo.ZoneInfo("Asia/Tokyo")


def drf_zone():
    return fields.DateTimeField().default_timezone()


def in_thread(call):
    out = []
    thread = threading.Thread(target=lambda: out.append(call()))
    thread.start()
    thread.join()
    return out[0]


def in_task(call, activate=None):
    async def main():
        if activate is not None:
            timezone.activate(activate)
        return call()

    return asyncio.run(main())


SITUATIONS = {
    "nothing activated": lambda call: call(),
    "activated": lambda call: _with(lambda: timezone.activate(PARIS), call),
    "override": lambda call: _override(TOKYO, call),
    "override of None": lambda call: _override(None, call),
    "after deactivate": lambda call: _with(lambda: (timezone.activate(PARIS), timezone.deactivate()), call),
    "other thread while activated here": lambda call: _with(lambda: timezone.activate(PARIS),
                                                            lambda: in_thread(call)),
    "thread that activates": lambda call: in_thread(lambda: _with(lambda: timezone.activate(TOKYO), call)),
    "asyncio task": lambda call: in_task(call),
    "asyncio task that activates": lambda call: in_task(call, TOKYO),
    "USE_TZ off": lambda call: _settings(call, USE_TZ=False),
    "other default zone": lambda call: _settings(call, TIME_ZONE="America/Lima"),
}


def _with(setup, call):
    try:
        setup()
        return call()
    finally:
        timezone.deactivate()


def _override(zone, call):
    with timezone.override(zone):
        return call()


def _settings(call, **options):
    with override_settings(**options):
        return call()


@pytest.mark.parametrize("situation", SITUATIONS)
def test_current_zone_is_drfs(situation):
    run = SITUATIONS[situation]
    assert run(_accel.current_tz) == run(drf_zone)


def test_fast_reader_is_in_use():
    # Without it every serializer call pays asgiref's locking and exception path; the comparison above
    # covers its results. It reads the Local of asgiref 3.13 (a _DefaultLocal) and the older Local (3.12,
    # the newest for Python 3.10), which keep values in the same storage.
    assert _accel._read_active_zone is not timezone.get_current_timezone
