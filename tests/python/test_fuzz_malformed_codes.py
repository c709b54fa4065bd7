"""Codes whose bytes did not come from our encoder.

With 2, 3, 5, 6 or 7 bits per coordinate a field can hold a level index at or
above the codebook's size.  Such a coordinate's level reads as 0.0: it adds
nothing to the level sums (its residual sign bit still counts in the
asymmetric estimate), and no kernel reads outside the codebook, which the
sanitizer run checks.  Random index bytes of every width are compared with a
NumPy rendering of the two estimators over that zero-padded level table.
"""

import functools
import math

import numpy as np
from hypothesis import given, settings
from hypothesis import strategies as st

from fuzz_strategies import BIT_WIDTHS, DIMS, space
from reliability_support import SANITIZED

QJL_CONSTANT = 1.2533141  # sqrt(pi / 2) in float32
ROT_SEED, QJL_SEED = 42, 137  # the constructor's defaults, used by fuzz_strategies.space
# Float32 sums against float64 ones: a few units of 1e-7 per term.
TOLERANCE = 2e-5


@functools.cache
def codebook_levels(bits):
    """The Lloyd-Max levels the space computes for `bits` per coordinate:
    the iteration on the half-normal distribution, mirrored, in float32."""
    h = 1 << (bits - 2)  # positive levels
    step = (1.0 / h) * 3.5
    c = [(i + 0.5) * step for i in range(h)]
    for _ in range(1000):
        m = [(c[i + 1] + c[i]) * 0.5 for i in range(h - 1)]
        new = []
        for i in range(h):
            lo = 0.0 if i == 0 else m[i - 1]
            hi = 1e10 if i == h - 1 else m[i]
            f_lo = 1.0 if i == 0 else math.erfc(lo * -0.7071067811865476)
            f_hi = 2.0 if i == h - 1 else math.erfc(hi * -0.7071067811865476)
            empty = f_hi < 1.000000000000002 if (i == 0 and h > 1) else f_hi - f_lo < 2e-15
            if empty:
                new.append((hi + lo) * 0.5)
            else:
                mass = math.exp(lo * lo * -0.5) - math.exp(hi * hi * -0.5)
                new.append((mass * 0.7978845608028654) / (f_hi - f_lo))
        delta = max(abs(a - b) for a, b in zip(new, c))
        c = new
        if delta < 1e-12:
            break
    positive = np.float32(c)
    return np.concatenate([-positive[::-1], positive]).astype(np.float64)


def level_table(bits):
    """The levels, then 0.0 for every further index a field can hold."""
    table = np.zeros(8 if bits <= 4 else 128)
    levels = codebook_levels(bits)
    table[: len(levels)] = levels
    return table


def sign_vector(seed, n):
    """SplitMix64 signs: +1 where bit 0 of the mixed state is set."""
    z = np.uint64(seed) + np.arange(1, n + 1, dtype=np.uint64) * np.uint64(0x9E3779B97F4A7C15)
    z = (z ^ (z >> np.uint64(30))) * np.uint64(0xBF58476D1CE4E5B9)
    z = (z ^ (z >> np.uint64(27))) * np.uint64(0x94D049BB133111EB)
    z = z ^ (z >> np.uint64(31))
    return np.where(z & np.uint64(1), 1.0, -1.0)


def rotate(v, seed):
    """The randomised Hadamard rotation: signs, Walsh-Hadamard, 1/sqrt(n)."""
    n = len(v)
    v = v * sign_vector(seed, n)
    h = 1
    while h < n:
        pairs = v.reshape(-1, 2, h)
        v = np.concatenate([pairs[:, 0] + pairs[:, 1], pairs[:, 0] - pairs[:, 1]], axis=1)
        h *= 2
    return v.reshape(n) / math.sqrt(n)


def random_codes(s, layout, rng, count):
    """Codes with random index bytes and moderate trailers (norm, residual
    norm, scale), so that float32 rounding stays far below the estimates."""
    codes = rng.integers(0, 256, (count, s.code_size_bytes()), dtype=np.uint8)
    trailer = np.stack([rng.uniform(0.1, 10, count), rng.uniform(0, 1, count),
                        rng.uniform(0.01, 1, count)], axis=1).astype("<f4")
    codes[:, layout.index_bytes :] = trailer.view(np.uint8)
    return codes


def symmetric_reference(s, layout, codes_a, codes_b):
    """Distances n_a^2 + n_b^2 - 2 s_a s_b sum(L[a_i] L[b_i]) n_a n_b, clamped
    at 0, with their rounding allowance."""
    table = level_table(s.bits_per_coord())
    levels_a, levels_b = table[layout.split(codes_a)[0]], table[layout.split(codes_b)[0]]
    (na, _, sa), (nb, _, sb) = (layout.trailer_floats(c).astype(np.float64).T
                                for c in (codes_a, codes_b))
    dot = np.outer(sa, sb) * (levels_a @ levels_b.T)
    cross = 2 * np.outer(na, nb)
    size = np.add.outer(na**2, nb**2) + cross * np.outer(sa, sb) * (abs(levels_a) @ abs(levels_b).T)
    return np.maximum(np.add.outer(na**2, nb**2) - cross * dot, 0), TOLERANCE * size


def asymmetric_reference(s, layout, queries, codes):
    """Distances |q|^2 + l^2 - 2 |q| l (scale sum(rotated_i L_i) + rho qjl_scale
    sum(+-projected_i)), clamped at 0, with their rounding allowance."""
    n = s.padded_dim()
    table = level_table(s.bits_per_coord())
    index, sign_bits, _ = layout.split(codes)
    levels, signs = table[index], np.where(sign_bits == 1, 1.0, -1.0)
    l, rho, gamma = layout.trailer_floats(codes).astype(np.float64).T
    qjl_scale = np.float32(QJL_CONSTANT) / math.sqrt(n)
    rows = []
    for q in queries.astype(np.float64):
        norm = math.sqrt(q @ q)
        unit = np.zeros(n)
        unit[: len(q)] = q / norm
        rotated = rotate(unit, ROT_SEED)
        projected = rotate(rotated, QJL_SEED)
        cos = gamma * (levels @ rotated) + rho * qjl_scale * (signs @ projected)
        bound = gamma * (abs(levels) @ abs(rotated)) + rho * qjl_scale * abs(projected).sum()
        rows.append((norm**2 + l**2 - 2 * norm * l * cos, norm**2 + l**2 + 2 * norm * l * bound))
    distances, sizes = np.array(rows).transpose(1, 0, 2)
    return np.maximum(distances, 0), TOLERANCE * sizes


MALFORMED = settings(max_examples=30 if SANITIZED else 60, deadline=None)


@MALFORMED
@given(bits=st.sampled_from(BIT_WIDTHS), dim=st.sampled_from(DIMS), seed=st.integers(0, 2**32 - 1))
def test_symmetric_distances_read_unknown_levels_as_zero(code_layout, bits, dim, seed):
    s, rng = space(dim, bits), np.random.default_rng(seed)
    layout = code_layout(s)
    codes_a, codes_b = random_codes(s, layout, rng, 5), random_codes(s, layout, rng, 70)
    expected, allowance = symmetric_reference(s, layout, codes_a, codes_b)

    batch = s.distance_m_to_n_symmetric(codes_a, codes_b)
    assert np.all(np.abs(batch - expected) <= allowance)
    pairs = [[s.distance_symmetric(a, b) for b in codes_b] for a in codes_a]
    assert np.all(np.abs(np.array(pairs) - expected) <= allowance)


@MALFORMED
@given(bits=st.sampled_from(BIT_WIDTHS), dim=st.sampled_from(DIMS), seed=st.integers(0, 2**32 - 1))
def test_asymmetric_distances_read_unknown_levels_as_zero(code_layout, bits, dim, seed):
    s, rng = space(dim, bits), np.random.default_rng(seed)
    layout = code_layout(s)
    codes = random_codes(s, layout, rng, 70)
    queries = rng.standard_normal((3, dim)).astype(np.float32) + 0.5
    expected, allowance = asymmetric_reference(s, layout, queries, codes)

    assert np.all(np.abs(s.distance_m_to_n(queries, codes) - expected) <= allowance)
    assert np.all(np.abs(s.distance_1_to_n(queries[0], codes) - expected[0]) <= allowance[0])
    singles = [s.distance(queries[1], code) for code in codes]
    assert np.all(np.abs(np.array(singles) - expected[1]) <= allowance[1])
