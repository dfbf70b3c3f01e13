"""Floats in to_json: Python's repr() byte for byte (the shortest digits that read back, ties to even,
fixed form for decimal exponents -4..15, exponent form otherwise), over the hard cases of the digit
search and of the text layout and over seeded random sweeps."""

import json
import math
import random
import struct

import pytest

from brisal_core._brisal_core import to_json


def _double(bits):
    return struct.unpack("<d", struct.pack("<Q", bits))[0]


def _repr_list(values):
    return ("[" + ",".join(map(repr, values)) + "]").encode()


@pytest.mark.parametrize(
    "value, text",
    [
        # Subnormals: the smallest, short digits, the largest.
        (_double(1), "5e-324"),
        (_double(2), "1e-323"),
        (_double(3), "1.5e-323"),
        (_double(0x000FFFFFFFFFFFFF), "2.225073858507201e-308"),
        # The smallest normal (its gap below equals its gap above), the largest double.
        (_double(0x0010000000000000), "2.2250738585072014e-308"),
        (_double(0x7FEFFFFFFFFFFFFF), "1.7976931348623157e+308"),
        (_double(0x7FF0000000000000 - 0x0010000000000000), "8.98846567431158e+307"),
        # Powers of two, whose gap below is half the gap above: the lower end an integer (2**54,
        # 2**55) and the one exponent where the value sits halfway between two candidates (2**-25).
        (2.0**-25, "2.9802322387695312e-08"),
        (2.0**54, "1.8014398509481984e+16"),
        (2.0**55, "3.602879701896397e+16"),
        (2.0**64, "1.8446744073709552e+19"),
        (2.0**-1022 * 2, "4.450147717014403e-308"),
        (2.0**1023, "8.98846567431158e+307"),
        # Integral doubles around 2**53 and the fixed / exponent switch at 1e16.
        (9007199254740993.0, "9007199254740992.0"),
        (2.0**53 + 2, "9007199254740994.0"),
        (9999999999999998.0, "9999999999999998.0"),
        (1e15, "1000000000000000.0"),
        (1e16, "1e+16"),
        (12345678901234568.0, "1.2345678901234568e+16"),
        (1e17, "1e+17"),
        (1e22, "1e+22"),
        (1e23, "1e+23"),
        # The fixed / exponent switch at 1e-4.
        (1e-4, "0.0001"),
        (0.00012345678901234567, "0.00012345678901234567"),
        (1e-5, "1e-05"),
        (1.2345e-5, "1.2345e-05"),
        (9.999999999999999e-5, "9.999999999999999e-05"),
        # Seventeen digits, sums that do not read back short, three-digit exponents.
        (0.1 + 0.2, "0.30000000000000004"),
        (1 / 3, "0.3333333333333333"),
        (2 / 3, "0.6666666666666666"),
        (-65.613616999999977, "-65.61361699999998"),
        (123456789012345.67, "123456789012345.67"),
        (1234567890123456.7, "1234567890123456.8"),
        (1.2345678901234568e-300, "1.2345678901234568e-300"),
        (-1.7800590868057611e-307, "-1.7800590868057611e-307"),
        (2.446494580089078e-296, "2.446494580089078e-296"),
        (4.8929891601781557e-296, "4.8929891601781557e-296"),
        (2.900835519859558e-216, "2.900835519859558e-216"),
        (3.196104012172126e-27, "3.196104012172126e-27"),
        (4.708356024711512e18, "4.708356024711512e+18"),
        (9.409340012568248e18, "9.409340012568248e+18"),
        (4.940656e-318, "4.940656e-318"),
        (1.18575755e-316, "1.18575755e-316"),
        (2.989102097996e-312, "2.989102097996e-312"),
        (9.0608011534336e15, "9060801153433600.0"),
        # Zeros, signs, one digit, short fractions.
        (0.0, "0.0"),
        (-0.0, "-0.0"),
        (-1.0, "-1.0"),
        (0.5, "0.5"),
        (-2.5e-8, "-2.5e-08"),
        (5e-7, "5e-07"),
        (123.0, "123.0"),
        (1.5, "1.5"),
    ],
)
def test_hard_cases(value, text):
    assert repr(value) == text
    assert to_json([value]) == f"[{text}]".encode()


def _digits_at_every_place():
    # Every count of significant digits (1 to 17) at every decimal exponent around both switches,
    # with the digits ending in zeros or not: each layout of the point, the zeros and the exponent.
    values = []
    for n in range(1, 18):
        for head in ("12345678901234567", "10000000000000001", "98765432109876543"):
            for exponent in range(-8, 20):
                values.append(float(f"{head[:n]}e{exponent - n}"))
    return values


def _powers_of_ten():
    # Every power of ten a double can approximate, with its neighbours on both sides.
    values = []
    for exponent in range(-323, 309):
        value = float(f"1e{exponent}")
        values += [value, math.nextafter(value, 0), math.nextafter(value, math.inf)]
    return values


def _exponent_edges():
    # Each binary exponent's smallest and largest significands and their neighbours (the lopsided
    # interval at a power of two, the largest significand's carry into the next power of ten).
    values = []
    for exponent in range(0, 2047):
        base = exponent << 52
        for fraction in (0, 1, 2, 3, 1 << 51, (1 << 52) - 2, (1 << 52) - 1):
            values.append(_double(base + fraction))
    return values


def _uniform_bits(rng):
    return [_double(rng.getrandbits(64)) for _ in range(200_000)]


def _uniform_magnitudes(rng):
    return [_double((rng.getrandbits(1) << 63) | (rng.randrange(2047) << 52) | rng.getrandbits(52))
            for _ in range(200_000)]


def _short_decimals(rng):
    # Measured data: a few significant digits at small magnitudes, where most values are read from text.
    return [float(f"{rng.randrange(1, 10 ** rng.randrange(1, 10))}e{rng.randrange(-12, 8)}")
            for _ in range(100_000)]


@pytest.mark.parametrize(
    "make",
    [
        lambda rng: _digits_at_every_place(),
        lambda rng: _powers_of_ten(),
        lambda rng: _exponent_edges(),
        _uniform_bits,
        _uniform_magnitudes,
        _short_decimals,
    ],
    ids=["digits-at-every-place", "powers-of-ten", "exponent-edges", "uniform-bits", "uniform-magnitudes",
         "short-decimals"],
)
def test_sweeps_equal_repr(make):
    values = [v for v in make(random.Random(20261212)) if math.isfinite(v)]
    values += [-v for v in values]
    assert to_json(values) == _repr_list(values)
    # The same digits as keys, and with the spaced separators.
    keys = dict.fromkeys(values[:2000], 0)
    assert to_json(keys) == json.dumps(keys, separators=(",", ":")).encode()
    assert to_json(values[:2000], compact=False) == json.dumps(values[:2000]).encode()
