"""`pca(XMat, p)`: the model record against the NumPy reference model.

The reference (testbed/model.py) follows the model's steps with
numpy and scipy.stats literally; the module must write the same record text,
except that each eigenvector column may differ by its sign.  Where a value is
pure rounding noise (the sign of a zero eigenvalue, the basis of a repeated
eigenvalue, residuals whose ulp exceeds the third decimal) the two solvers
cannot agree to the bit; those cases compare what the data determines and say
so.
"""

import json
import math
import os
import sys
import warnings
from fractions import Fraction

import numpy
import pytest
from scipy.linalg import hadamard

from testbed.samples import correlated
from tests.support import child

RESIDUAL_MEMBERS = (
    "Train_X_bais_max",
    "Train_X_bais_min",
    "Train_X_bais_mean",
    "QCUL_95_line",
    "QCUL_99_line",
)


def outcome(function, XMat, p):
    """The record text, or the exception's class and message."""
    try:
        return function(XMat, p)
    except Exception as error:  # noqa: BLE001  (the exception is the result compared)
        return type(error), str(error)


def assert_same_outcome(module, oracle, XMat, p=0.85):
    """The module writes the reference's record, or fails with the reference's error."""
    mine = outcome(module.pca, XMat, p)
    theirs = outcome(oracle.pca, XMat, p)
    if isinstance(theirs, str):
        assert isinstance(mine, str), mine
        assert_agree(oracle, mine, theirs)
    else:
        assert mine == theirs


def _flat(value):
    if isinstance(value, list):
        return [x for item in value for x in _flat(item)]
    return [value]


def assert_agree(oracle, text, expected, zero_sign=(), close=(), undetermined=()):
    """The module's record `text` agrees with the reference's `expected`.

    Members in `zero_sign` are compared by value (0.0 equals -0.0), members in
    `close` to 9 significant digits (NaN equal to NaN; a residual
    near zero carries the rounding error of samples much larger than itself), members in
    `undetermined` by their shape only; everything else as `records_agree`
    compares it.
    """
    if not (zero_sign or close or undetermined):
        agree, reason = oracle.records_agree(text, expected)
        assert agree, reason
        return
    mine = json.loads(text)
    theirs = json.loads(expected)
    for name in zero_sign + close + undetermined:
        a = _flat(mine["Model_info"][name])
        b = _flat(theirs["Model_info"][name])
        assert len(a) == len(b), name
        if name in zero_sign:
            assert a == b, name
        elif name in close:
            assert numpy.allclose(a, b, rtol=1e-9, atol=0, equal_nan=True), name
        mine["Model_info"][name] = theirs["Model_info"][name]
    agree, reason = oracle.records_agree(json.dumps(mine), expected)
    assert agree, reason


def info(text):
    return json.loads(text)["Model_info"]


def as_matrix(x):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", PendingDeprecationWarning)
        return numpy.matrix(x)


def fortran(builder):
    return lambda: numpy.asfortranarray(builder())


# ---------------------------------------------------------------------------
# The record equals the reference's record, text for text.

EQUAL_RECORDS = [
    pytest.param(lambda: correlated(50, 4, 1), 0.85, id="random-50x4"),
    pytest.param(fortran(lambda: correlated(200, 10, 2)), 0.85, id="random-200x10-fortran"),
    pytest.param(lambda: correlated(1000, 30, 3), 0.9, id="random-1000x30"),
    pytest.param(lambda: correlated(30, 2, 4), 0.5, id="random-30x2"),
    pytest.param(fortran(lambda: correlated(5000, 8, 5)), 0.85, id="random-5000x8-fortran"),
    pytest.param(lambda: correlated(300, 52, 6), 0.95, id="random-300x52"),
    pytest.param(lambda: correlated(40, 5, 7).tolist(), 0.85, id="list-of-lists"),
    pytest.param(
        lambda: numpy.rint(10 * correlated(100, 6, 8)).astype(numpy.int64), 0.85, id="integers"
    ),
    pytest.param(
        fortran(lambda: numpy.rint(10 * correlated(20000, 4, 9)).astype(numpy.int64)),
        0.7,
        id="integers-20000-fortran",
    ),
    pytest.param(lambda: correlated(100, 6, 10), 1.5, id="k-equals-n"),
    pytest.param(lambda: correlated(100, 6, 10), 0, id="p-zero"),
    pytest.param(lambda: correlated(100, 6, 10), -1, id="p-negative"),
    pytest.param(lambda: correlated(100, 6, 10), 85, id="p-85-percent"),
    pytest.param(lambda: correlated(100, 6, 10), numpy.float64(0.7), id="p-numpy-float"),
    pytest.param(lambda: correlated(100, 6, 10), Fraction(7, 10), id="p-fraction"),
    pytest.param(lambda: correlated(100, 6, 11) * 1e-9, 0.85, id="tiny-1e-9"),
    pytest.param(lambda: correlated(100, 6, 11) * 1e-100, 0.85, id="tiny-1e-100"),
    pytest.param(lambda: correlated(100, 6, 12) * 1e6 + 1e7, 0.85, id="huge-1e6-offset"),
    pytest.param(lambda: correlated(100, 6, 12) * 1e9, 0.85, id="huge-1e9"),
]


@pytest.mark.parametrize("build, p", EQUAL_RECORDS)
def test_record_equals_the_reference(module, oracle, build, p):
    XMat = build()
    assert_agree(oracle, module.pca(XMat, p), oracle.pca(XMat, p))


def with_copies(seed, copies):
    x = correlated(60, 5, seed)
    return numpy.column_stack([x] + [x[:, 1]] * copies)


# Cases where some members are rounding noise; each lists what is compared loosely.
NOISY_RECORDS = [
    # A copied point gives a zero eigenvalue whose sign is the solver's rounding.
    pytest.param(lambda: with_copies(0, 1), 0.85, ("featValue",), (), (), id="copied-point"),
    pytest.param(lambda: with_copies(1, 1), 0.85, ("featValue",), (), (), id="copied-point-2"),
    # Two copies leave a two-dimensional null space: any orthonormal basis of it is
    # the solvers' choice, so only the retained loadings (selectVec) are compared.
    pytest.param(
        lambda: with_copies(2, 2), 0.85, ("featValue",), (), ("featVec",), id="two-copies"
    ),
    pytest.param(lambda: with_copies(1, 1), 1.5, ("featValue",), (), (), id="copied-all-kept"),
    # Samples of 1e12 and 1e100: the residual's ulp exceeds the third decimal,
    # and the combined-index lines scale a limit that carries the solvers' ulps.
    pytest.param(
        lambda: correlated(60, 5, 1) * 1e12,
        0.85,
        (),
        RESIDUAL_MEMBERS + ("Kesi_95_line", "Kesi_99_line"),
        (),
        id="huge-1e12",
    ),
    pytest.param(
        lambda: correlated(100, 6, 12) * 1e100,
        0.85,
        (),
        RESIDUAL_MEMBERS + ("Kesi_95_line", "Kesi_99_line", "T2CUL_95_line", "T2CUL_99_line"),
        (),
        id="huge-1e100",
    ),
    # m <= k: fewer samples than points leaves several zero eigenvalues; their
    # signs, their eigenspace's basis and the residual of the reference's
    # non-orthogonal basis there are noise.  K, R, COV, the training
    # statistics and the NaN limits are determined.
    pytest.param(
        lambda: correlated(2, 4, 13),
        1.5,
        ("featValue",),
        (),
        ("featVec", "selectVec") + RESIDUAL_MEMBERS,
        id="m2-k4",
    ),
    pytest.param(
        lambda: correlated(3, 6, 14),
        85,
        ("featValue",),
        (),
        ("featVec", "selectVec") + RESIDUAL_MEMBERS,
        id="m3-k6",
    ),
    pytest.param(
        lambda: correlated(4, 4, 15),
        2,
        ("featValue",),
        (),
        ("featVec", "selectVec") + RESIDUAL_MEMBERS,
        id="m4-equals-k4",
    ),
]


@pytest.mark.parametrize("build, p, zero_sign, close, undetermined", NOISY_RECORDS)
def test_record_agrees_where_determined(module, oracle, build, p, zero_sign, close, undetermined):
    XMat = build()
    text = module.pca(XMat, p)
    assert_agree(oracle, text, oracle.pca(XMat, p), zero_sign, close, undetermined)
    if "selectVec" in undetermined:
        # All components kept with an orthonormal basis: the samples are rebuilt.
        record = info(text)
        assert record["K"] == len(record["featValue"])
        assert all(v == 0 for name in RESIDUAL_MEMBERS for v in _flat(record[name]))


@pytest.mark.parametrize("m, n, p", [(2, 4, 1.5), (3, 6, 85), (4, 4, 2), (5, 8, 1.5)])
def test_no_more_samples_than_components_gives_nan_t2(module, m, n, p):
    record = info(module.pca(correlated(m, n, m + n), p))
    assert record["K"] == n >= m
    for name in ("T2CUL_95", "T2CUL_99", "Kesi_95", "Kesi_99", "QCUL_95", "QCUL_99"):
        assert math.isnan(record[name]), name
    for name in ("T2CUL_95_line", "T2CUL_99_line", "Kesi_95_line", "Kesi_99_line"):
        assert len(record[name]) == n and all(math.isnan(v) for v in record[name]), name


def test_all_components_kept_gives_nan_q_and_combined_limits(module):
    n = 6
    text = module.pca(correlated(100, n, 10), 1.5)
    record = info(text)
    assert record["K"] == n and len(record["selectVec"]) == n
    assert all(len(row) == n for row in record["selectVec"])
    for name in ("QCUL_95", "QCUL_99", "Kesi_95", "Kesi_99"):
        assert math.isnan(record[name]) and '"%s": NaN, ' % name in text, name
    for name in ("Kesi_95_line", "Kesi_99_line"):
        assert '"%s": [%s]' % (name, ", ".join(["NaN"] * n)) in text, name
    for name in ("T2CUL_95", "T2CUL_99"):
        assert math.isfinite(record[name]), name
    for name in ("T2CUL_95_line", "T2CUL_99_line", "QCUL_95_line", "QCUL_99_line"):
        assert all(math.isfinite(v) for v in record[name]), name


# ---------------------------------------------------------------------------
# Variance shares of exactly (4, 2, 1, 1).


def shares_4211():
    """64 samples of 4 points whose standardized covariance is c·(4, 2, 1, 1) in its eigenbasis.

    The points combine 16 orthogonal ±1 columns of a Hadamard matrix; the
    eigenvectors are the columns of a 4×4 Hadamard matrix, taken 8, 4, 2 and
    2 times.  Every point then has mean 0 and standard deviation 4 exactly,
    the covariance is one double times a matrix of powers of two, and at
    m = 64 both solvers return shares of exactly 1/2, 1/4, 1/8 and 1/8.
    """
    factors = hadamard(64)[:, 1:17].astype(numpy.float64)
    directions = hadamard(4)
    weights = numpy.vstack(
        [numpy.tile(directions[:, j], (count, 1)) for j, count in enumerate((8, 4, 2, 2))]
    )
    return factors @ weights


@pytest.mark.parametrize(
    "p, k, r",
    [(0.4, 1, 0.5), (0.7, 2, 0.75), (0.75, 3, 0.875), (0.9, 4, 1.0), (1.0, 4, 1.0)],
    ids=["p0.4", "p0.7", "p0.75-equal-share-continues", "p0.9", "p1.0"],
)
def test_shares_4211_choose_k(module, oracle, p, k, r):
    XMat = shares_4211()
    text = module.pca(XMat, p)
    record = info(text)
    assert (record["K"], record["R"]) == (k, r)
    # (4, 2, 1, 1) scaled by m/(m - 1) = 64/63, the standardized diagonal.
    assert record["featValue"] == [2.032, 1.016, 0.508, 0.508]
    # The two unit eigenvalues share an eigenspace whose basis is the solver's
    # choice (the reference's general solver does not even return it
    # orthogonal), so the residual and the last two eigenvectors are not
    # compared; the leading two eigenvectors are.
    expected = oracle.pca(XMat, p)
    mine, theirs = json.loads(text), json.loads(expected)
    for name in ("featVec", "selectVec"):
        for rows in (mine["Model_info"][name], theirs["Model_info"][name]):
            for row in rows:
                row[2:] = []
    assert_agree(oracle, json.dumps(mine), json.dumps(theirs), undetermined=RESIDUAL_MEMBERS)
    if k == 4:
        assert all(v == 0 for name in RESIDUAL_MEMBERS for v in _flat(record[name]))


# ---------------------------------------------------------------------------
# Constant points: an exact zero σ fails, a rounding-sized σ passes.

LAYOUTS = {
    "C": lambda x: numpy.ascontiguousarray(x),
    "F": lambda x: numpy.asfortranarray(x),
    "big-endian-F": lambda x: numpy.asfortranarray(x.astype(">f8")),
    # Views of the same samples: every second row of a Fortran-ordered
    # matrix, and the rows of a row-major matrix read backwards.
    "F-every-second-row": lambda x: numpy.asfortranarray(numpy.repeat(x, 2, axis=0))[::2],
    "C-rows-reversed": lambda x: numpy.ascontiguousarray(x[::-1])[::-1],
}


@pytest.mark.parametrize("layout", sorted(LAYOUTS))
@pytest.mark.parametrize("m", [10, 1000, 10000, 20000])
@pytest.mark.parametrize("value", [0.1, 0.3, 1 / 3, 0.0], ids=["0.1", "0.3", "1/3", "0.0"])
def test_constant_point_fails_or_passes_as_numpy_decides(module, oracle, value, m, layout):
    x = numpy.column_stack([correlated(m, 3, m), numpy.full(m, value)])
    XMat = LAYOUTS[layout](x)
    assert_same_outcome(module, oracle, XMat)


@pytest.mark.parametrize(
    "value, m, order, fails",
    [
        (0.1, 1000, "C", False),
        (0.1, 1000, "F", False),
        (0.1, 10, "F", True),
        (0.3, 10000, "F", None),
    ],
)
def test_constant_point_outcomes_named_by_the_model(module, value, m, order, fails):
    # 0.1 over 1,000 rows: σ ≈ 1.4e-15 row-major, 1.4e-17 column-major; over
    # 10 rows column-major the pairwise sum is exact and σ is 0. 0.3 over
    # 10,000 rows column-major depends on the numpy: numpy 2 sums the whole
    # column pairwise (σ = 0), numpy 1.x in chunks of 8192 (a tiny σ).
    x = numpy.column_stack([correlated(m, 3, 1), numpy.full(m, value)])
    XMat = numpy.array(x, order=order)
    if fails is None:
        fails = numpy.std(XMat, axis=0)[-1] == 0.0
    if fails:
        with pytest.raises(numpy.linalg.LinAlgError, match="^Array must not contain infs or NaNs$"):
            module.pca(XMat, 0.85)
    else:
        assert info(module.pca(XMat, 0.85))["featValue"][-1] == 0


# ---------------------------------------------------------------------------
# Failures, where and as the steps raise them.

SMALL = [[1.0, 2.0, 3.0], [2.0, 1.5, 0.0], [4.0, 0.5, 1.0], [3.0, 3.0, 2.0]]
LINALG = numpy.linalg.LinAlgError

FAILURES = [
    pytest.param([1.0, 2.0, 3.0], 0.85, IndexError, None, id="flat-list"),
    pytest.param(5.0, 0.85, IndexError, None, id="number"),
    pytest.param([], 0.85, IndexError, None, id="empty-list"),
    pytest.param([1.0, 2.0], None, IndexError, None, id="flat-list-before-p"),
    pytest.param(
        numpy.ones((3, 2, 2)),
        0.85,
        ValueError,
        "too many values to unpack (expected 2)",
        id="3-dims",
    ),
    pytest.param(
        [[[1.0]]], None, ValueError, "too many values to unpack (expected 2)", id="3-dims-before-p"
    ),
    pytest.param(
        [[1.0, 0.0], [2.0, 0.0], [3.0, 0.0]],
        0.85,
        LINALG,
        "Array must not contain infs or NaNs",
        id="point-reading-zero",
    ),
    pytest.param(
        [[1.0, 0.0], [2.0, 0.0], [3.0, 0.0]],
        "0.85",
        LINALG,
        "Array must not contain infs or NaNs",
        id="point-reading-zero-before-p",
    ),
    pytest.param(
        [[1.0], [2.0], [3.0]],
        0.85,
        LINALG,
        "0-dimensional array given. Array must be at least two-dimensional",
        id="one-column",
    ),
    pytest.param(
        [[1.0, 2.0, 3.0]], 0.85, LINALG, "Array must not contain infs or NaNs", id="one-row"
    ),
    pytest.param(
        numpy.zeros((0, 3)), 0.85, LINALG, "Array must not contain infs or NaNs", id="no-rows"
    ),
    pytest.param(
        [[1.0, float("nan")], [2.0, 3.0], [3.0, 1.0]],
        0.85,
        LINALG,
        "Array must not contain infs or NaNs",
        id="nan-sample",
    ),
    pytest.param(SMALL, "0.85", TypeError, None, id="p-text"),
    pytest.param(SMALL, None, TypeError, None, id="p-none"),
]


@pytest.mark.parametrize("XMat, p, error, message", FAILURES)
def test_failures(module, oracle, XMat, p, error, message):
    with pytest.raises(error) as raised:
        module.pca(XMat, p)
    if message is not None:
        assert str(raised.value) == message
    # The reference fails at the same step, with the same exception.
    assert outcome(oracle.pca, XMat, p) == (type(raised.value), str(raised.value))


# Inputs numpy cannot do the arithmetic on fail as numpy's own pipeline does.
HOST_FAILURES = [
    pytest.param([["1", "2"], ["3", "4"], ["5", "7"]], id="texts"),
    pytest.param([[1.0, None], [2.0, 3.0], [3.0, 1.0]], id="none-entry"),
    pytest.param([[1.0, 2.0], [3.0]], id="ragged-rows"),
    pytest.param(numpy.array([[1.0, 2.0], [3.0]], dtype=object), id="ragged-object-array"),
    pytest.param(numpy.array(SMALL, dtype=object), id="object-numbers"),
    pytest.param(
        numpy.array(
            [[True, False, True], [False, True, False], [True, True, False], [False, False, True]]
        ),
        id="booleans",
    ),
    pytest.param(numpy.array(SMALL, dtype=complex), id="complex"),
    pytest.param(numpy.array([[1, 2], [3, 5], [4, 4]], dtype="m8[s]"), id="timedeltas"),
    pytest.param(SMALL, id="plain-numbers-succeed"),
]


@pytest.mark.parametrize("XMat", HOST_FAILURES)
def test_unusable_inputs_fail_as_numpy_does(module, oracle, XMat):
    mine = outcome(module.pca, XMat, 0.85)
    theirs = outcome(oracle.pca, XMat, 0.85)
    if isinstance(theirs, str):
        assert isinstance(mine, str), mine
        assert_agree(oracle, mine, theirs)
    else:
        assert isinstance(mine, tuple), "the module returned a record where numpy fails"
        assert mine == theirs


# ---------------------------------------------------------------------------
# Memory layouts and element types: the same record as the reference given
# the same matrix.

BASE = correlated(400, 6, 21)
WIDE = correlated(6, 400, 22)  # its transpose is a Fortran-ordered 400×6 view

LAYOUT_CASES = [
    pytest.param(lambda: numpy.asfortranarray(BASE), None, id="fortran"),
    pytest.param(lambda: WIDE.T, None, id="transposed-view"),
    pytest.param(lambda: BASE[::2], None, id="every-second-row"),
    pytest.param(lambda: BASE[::-1], None, id="rows-reversed"),
    pytest.param(lambda: BASE[:, ::-1], None, id="columns-reversed"),
    pytest.param(lambda: numpy.asfortranarray(BASE)[::-3], None, id="fortran-rows-step-minus-3"),
    pytest.param(
        lambda: numpy.asfortranarray(correlated(400, 12, 23))[:, ::2],
        None,
        id="fortran-column-step",
    ),
    pytest.param(lambda: BASE[:, [4, 0, 2, 1]], None, id="fancy-index"),
    pytest.param(lambda: as_matrix(BASE), None, id="matrix-type"),
    pytest.param(lambda: BASE.astype(">f8"), None, id="big-endian"),
    pytest.param(lambda: numpy.asfortranarray(BASE.astype(">f8")), None, id="big-endian-fortran"),
    pytest.param(lambda: numpy.rint(BASE * 10).astype(numpy.int32), None, id="int32"),
    pytest.param(lambda: numpy.rint(BASE * 10).astype(">i4"), None, id="int32-big-endian"),
    pytest.param(lambda: numpy.rint(BASE * 10 + 100).astype(numpy.uint8), None, id="uint8"),
    pytest.param(
        lambda: numpy.asfortranarray(numpy.rint(BASE * 1000).astype(numpy.int64)),
        None,
        id="int64-fortran",
    ),
    # The module computes float32 and float16 samples in double precision; the
    # reference would compute their means and deviations in single precision,
    # so it is given the same samples as doubles.
    pytest.param(lambda: BASE.astype(numpy.float32), numpy.float64, id="float32"),
    pytest.param(
        lambda: numpy.asfortranarray(BASE.astype(numpy.float32)),
        numpy.float64,
        id="float32-fortran",
    ),
    pytest.param(lambda: BASE.astype(numpy.float16), numpy.float64, id="float16"),
]


@pytest.mark.parametrize("build, reference_type", LAYOUT_CASES)
def test_layouts_agree_with_the_reference(module, oracle, build, reference_type):
    XMat = build()
    reference = XMat if reference_type is None else numpy.asarray(XMat).astype(reference_type)
    before = numpy.array(XMat, copy=True)
    assert_agree(oracle, module.pca(XMat, 0.85), oracle.pca(reference, 0.85))
    assert numpy.array_equal(numpy.asarray(XMat), before)  # read, never modified


# ---------------------------------------------------------------------------
# Wide matrices: from 128 points on, matrices of more than one block are summed
# in packed groups of eight points. Partial groups and partial blocks, several
# runs of blocks, the layouts, and a constant point among many.

WIDE_CASES = [
    pytest.param(lambda: correlated(3000, 130, 25), id="3000x130"),
    pytest.param(lambda: numpy.asfortranarray(correlated(2500, 136, 26)), id="fortran-2500x136"),
    pytest.param(lambda: correlated(4000, 257, 27)[::-2], id="rows-reversed-step-2000x257"),
    pytest.param(lambda: numpy.rint(10 * correlated(1500, 200, 28)).astype(int), id="integers"),
    pytest.param(
        lambda: numpy.column_stack([correlated(3000, 129, 29), numpy.full(3000, 0.1)]),
        id="constant-0.1",
    ),
    pytest.param(
        lambda: numpy.column_stack([numpy.full(3000, 0.0), correlated(3000, 129, 30)]),
        id="constant-0.0",
    ),
]


@pytest.mark.parametrize("build", WIDE_CASES)
def test_wide_matrices_agree_with_the_reference(module, oracle, build):
    XMat = build()
    assert_same_outcome(module, oracle, XMat)


def processor_flags():
    """The instruction-set flags of this machine's first processor, if it says."""
    try:
        with open("/proc/cpuinfo") as info_file:
            for line in info_file:
                if line.startswith("flags"):
                    return set(line.split(":", 1)[1].split())
    except OSError:
        pass
    return set()


RECORD_IN_CHILD = """
import sys, numpy
import PCA_Train
sys.stdout.write(PCA_Train.pca(numpy.load(sys.argv[1]), 0.85))
"""


@pytest.mark.parametrize(
    "kernel, needs",
    [
        pytest.param("portable", set(), id="portable"),
        pytest.param("avx", {"avx"}, id="avx"),
        pytest.param("", {"avx2", "fma"}, id="fused"),
    ],
)
def test_every_product_kernel_gives_the_reference_record(oracle, tmp_path, kernel, needs):
    # Each kernel in a process of its own: the choice is made once per process.
    if sys.platform != "linux" or not needs <= processor_flags():
        pytest.skip("this processor cannot run the %s kernel" % (kernel or "fused"))
    XMat = correlated(3000, 130, 25)
    path = tmp_path / "samples.npy"
    numpy.save(path, XMat)
    env = dict(os.environ, PCA_TRAIN_PRODUCTS=kernel)
    done = child.run(RECORD_IN_CHILD, path, env=env)
    assert_agree(oracle, done.stdout, oracle.pca(XMat, 0.85))


def test_integer_samples_keep_integer_extremes(module):
    x = numpy.rint(10 * correlated(60, 3, 24)).astype(numpy.int64)
    text = module.pca(x, 0.9)
    assert '"Train_X_min": [%s], ' % ", ".join(str(v) for v in x.min(axis=0)) in text
    assert '"Train_X_max": [%s], ' % ", ".join(str(v) for v in x.max(axis=0)) in text
    assert all(isinstance(v, float) for v in info(text)["Train_X_mean"])


@pytest.mark.skipif(
    numpy.dtype(numpy.longdouble).itemsize <= 8, reason="long double is double here"
)
def test_long_double_samples_fail_as_numpy_does(module, oracle):
    XMat = BASE.astype(numpy.longdouble)
    assert outcome(module.pca, XMat, 0.85) == outcome(oracle.pca, XMat, 0.85)


# ---------------------------------------------------------------------------
# Tennessee Eastman training data.


@pytest.mark.tep
@pytest.mark.parametrize(
    "name, transposed", [("d00.dat", True), ("d01.dat", False)], ids=["d00", "d01"]
)
@pytest.mark.parametrize("p", [0.85, 0.95])
def test_tennessee_eastman_records(module, oracle, tep_dir, name, transposed, p):
    path = tep_dir / name
    if not path.is_file():
        pytest.skip("%s is not present" % name)
    x = numpy.loadtxt(path)
    XMat = x.T if transposed else x  # d00.dat holds 52 rows of 500 samples
    assert XMat.shape[1] == 52
    assert_agree(oracle, module.pca(XMat, p), oracle.pca(XMat, p))
