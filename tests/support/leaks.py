"""Leak checks: run an entry point many times after a warm-up and fail when memory or the reference
counts of its inputs keep growing. Works for calls that succeed and for calls that raise.

Memory is measured twice: tracemalloc sees the interpreter's allocations (objects), and glibc's
mallinfo2 sees everything allocated with malloc, including the extension's own C++ allocations."""

import ctypes
import ctypes.util
import gc
import sys
import tracemalloc


class _MallInfo2(ctypes.Structure):
    _fields_ = [
        (name, ctypes.c_size_t)
        for name in ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks",
                     "fordblks", "keepcost")
    ]


def _malloc_in_use():
    """Bytes in use from malloc, or None where glibc's mallinfo2 is not available."""
    try:
        libc = ctypes.CDLL(ctypes.util.find_library("c"))
        mallinfo2 = libc.mallinfo2
    except (OSError, AttributeError, TypeError):
        return None
    mallinfo2.restype = _MallInfo2
    info = mallinfo2()
    return info.uordblks + info.hblkhd


def _run(call, times):
    for _ in range(times):
        try:
            call()
        except Exception:
            pass


def check_no_leak(call, *inputs, warmup=200, rounds=2000, max_growth_bytes=64 * 1024):
    """Calls `call()` `warmup` times, then `rounds` times while counting references, then `rounds` times
    while measuring memory. Fails when the reference count of any object in `inputs` changed, or when
    traced memory or malloc'd memory grew by more than `max_growth_bytes`.

    References are counted around the calls alone: before 3.12, None, the bools and small ints are
    counted like any object, and tracemalloc and ctypes take and drop references to them too."""
    _run(call, warmup)
    gc.collect()
    counts = [sys.getrefcount(obj) for obj in inputs]
    _run(call, rounds)
    gc.collect()
    now = [sys.getrefcount(obj) for obj in inputs]
    assert now == counts, f"reference counts changed: {counts} -> {now}"
    malloc_before = _malloc_in_use()
    tracemalloc.start()
    try:
        before = tracemalloc.get_traced_memory()[0]
        _run(call, rounds)
        gc.collect()
        after = tracemalloc.get_traced_memory()[0]
    finally:
        tracemalloc.stop()
    malloc_after = _malloc_in_use()
    growth = after - before
    assert growth <= max_growth_bytes, f"traced memory grew by {growth} bytes over {rounds} calls"
    if malloc_before is not None:
        malloc_growth = malloc_after - malloc_before
        # tracemalloc's own bookkeeping is freed by stop(); what is left is the calls' own growth.
        assert malloc_growth <= max_growth_bytes, f"malloc'd memory grew by {malloc_growth} bytes over {rounds} calls"
