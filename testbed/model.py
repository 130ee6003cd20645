"""The PCA monitoring model written with plain NumPy and SciPy.

This is the model a user would write in a few lines of NumPy instead of
calling the module: standardize, decompose the covariance, keep the leading
components, reconstruct, summarize the residuals, compute the Q, T² and
combined-index limits and write the model record.  Every step is the NumPy or
SciPy operation the module's own results must match, in the same order, so
the benchmark compares like with like and the tests can use it as a reference.

`pca(XMat, p)` returns the model record text.  `records_agree(a, b)` compares
two records: every member must be written identically, except the
eigenvector matrices, whose columns may each differ by sign.
"""

import json
import math
import warnings

import numpy
from scipy.stats import f, norm
from scipy.stats.distributions import chi2


def pca(XMat, p):
    """Fits the model on the sample matrix `XMat` with the variance target `p`.

    Division by zero and invalid values give infinities or NaN in the record,
    never a warning or an error; the matrix type's deprecation notice is
    silenced as well.
    """
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        with numpy.errstate(all="ignore"):
            return _pca(XMat, p)


def _pca(XMat, p):
    # Standardization and principal components.
    XMat = numpy.array(XMat)
    n = XMat.shape[1]  # fewer than two dimensions: IndexError here, before any arithmetic
    average = numpy.mean(XMat, axis=0)
    std = numpy.std(XMat, axis=0)
    m, n = numpy.shape(XMat)
    avgs = numpy.tile(average, (m, 1))
    stds = numpy.tile(std, (m, 1))
    data_adjust = numpy.divide(XMat - avgs, stds)
    covX = numpy.cov(data_adjust.T)
    featValue, featVec = numpy.linalg.eig(covX)
    featValue = numpy.real(featValue)
    featVec = numpy.real(featVec)
    index = numpy.argsort(-featValue)
    featValue = featValue[index]
    featVec = featVec[:, index]
    featValue_sum = numpy.divide(featValue, numpy.sum(featValue))
    per = 0
    k = 0
    for precent in featValue_sum:
        per += precent
        k += 1
        if per > p:
            break
    selectVec = numpy.matrix(featVec[:, :k])
    finalData = numpy.dot(data_adjust, selectVec).dot(selectVec.T)

    # Reconstruction and training statistics.
    reconData = numpy.add(numpy.multiply(finalData, stds), avgs)
    Train_X_min = numpy.min(XMat, axis=0)
    Train_X_max = numpy.max(XMat, axis=0)
    Train_X_mean = numpy.mean(XMat, axis=0)
    Train_X_std = numpy.std(XMat, axis=0)
    Train_X_bais = XMat - reconData
    Train_X_bais_max = numpy.max(numpy.abs(Train_X_bais), axis=0)
    Train_X_bais_min = numpy.min(numpy.abs(Train_X_bais), axis=0)
    Train_X_bais_mean = numpy.mean(numpy.abs(Train_X_bais), axis=0)
    Train_X_bais_std_upperB95 = numpy.array(
        numpy.abs(1.96 * numpy.std(Train_X_bais, axis=0) + Train_X_bais_mean)
    )[0]
    Train_X_bais_std_upperB99 = numpy.array(
        numpy.abs(2.58 * numpy.std(Train_X_bais, axis=0) + Train_X_bais_mean)
    )[0]
    Train_X_bais_std_lowerB95 = numpy.array(
        numpy.abs(1.96 * numpy.std(Train_X_bais, axis=0) - Train_X_bais_mean)
    )[0]
    Train_X_bais_std_lowerB99 = numpy.array(
        numpy.abs(2.58 * numpy.std(Train_X_bais, axis=0) - Train_X_bais_mean)
    )[0]

    # Control limits.
    QCUL_95_line = []
    QCUL_99_line = []
    for index1 in range(len(Train_X_bais_std_upperB95)):
        QCUL_95_line.append(
            max(Train_X_bais_std_upperB95[index1], Train_X_bais_std_lowerB95[index1])
        )
        QCUL_99_line.append(
            max(Train_X_bais_std_upperB99[index1], Train_X_bais_std_lowerB99[index1])
        )
    QCUL_95_line = numpy.array(QCUL_95_line)
    QCUL_99_line = numpy.array(QCUL_99_line)

    theta1 = numpy.sum(featValue[k:])
    theta2 = numpy.sum(numpy.power(featValue[k:], 2))
    theta3 = numpy.sum(numpy.power(featValue[k:], 3))
    h0 = 1 - 2 * theta1 * theta3 / (3 * numpy.power(theta2, 2))

    ca_95 = norm.ppf(0.95, loc=0, scale=1)
    QCUL_95 = theta1 * numpy.power(
        h0 * ca_95 * numpy.sqrt(2 * theta2) / theta1
        + 1
        + theta2 * h0 * (h0 - 1) / numpy.power(theta1, 2),
        1 / h0,
    )
    ca_99 = norm.ppf(0.99, loc=0, scale=1)
    QCUL_99 = theta1 * numpy.power(
        h0 * ca_99 * numpy.sqrt(2 * theta2) / theta1
        + 1
        + theta2 * h0 * (h0 - 1) / numpy.power(theta1, 2),
        1 / h0,
    )

    f_95 = f.ppf(0.95, k, m - k)
    T2CUL_95 = k * (m - 1) * (m + 1) * f_95 / (m * (m - k))
    T2CUL_95_line = numpy.sqrt(T2CUL_95) * Train_X_std / numpy.sqrt(m)
    f_99 = f.ppf(0.99, k, m - k)
    T2CUL_99 = k * (m - 1) * (m + 1) * f_99 / (m * (m - k))
    T2CUL_99_line = numpy.sqrt(T2CUL_99) * Train_X_std / numpy.sqrt(m)

    gfi_95 = (k / T2CUL_95**2 + theta2 / QCUL_95**2) / (k / T2CUL_95 + theta1 / QCUL_95)
    hfi_95 = (k / T2CUL_95 + theta1 / QCUL_95) ** 2 / (k / T2CUL_95**2 + theta2 / QCUL_95**2)
    Kesi_95 = gfi_95 * chi2.ppf(0.95, hfi_95)
    Kesi_95_line = numpy.sqrt(Kesi_95) * Train_X_std / numpy.sqrt(m)
    gfi_99 = (k / T2CUL_99**2 + theta2 / QCUL_99**2) / (k / T2CUL_99 + theta1 / QCUL_99)
    hfi_99 = (k / T2CUL_99 + theta1 / QCUL_99) ** 2 / (k / T2CUL_99**2 + theta2 / QCUL_99**2)
    Kesi_99 = gfi_99 * chi2.ppf(0.99, hfi_99)
    Kesi_99_line = numpy.sqrt(Kesi_99) * Train_X_std / numpy.sqrt(m)

    R = per

    # Model record.
    items = [
        ("Train_X_min", numpy.around(Train_X_min, decimals=3).tolist()),
        ("Train_X_max", numpy.around(Train_X_max, decimals=3).tolist()),
        ("Train_X_std", numpy.around(Train_X_std, decimals=3).tolist()),
        ("Train_X_mean", numpy.around(Train_X_mean, decimals=3).tolist()),
        ("Train_X_bais_max", numpy.around(Train_X_bais_max, decimals=3).tolist()),
        ("Train_X_bais_min", numpy.around(Train_X_bais_min, decimals=3).tolist()),
        ("Train_X_bais_mean", numpy.around(Train_X_bais_mean, decimals=3).tolist()),
        ("QCUL_95", numpy.around(QCUL_95, decimals=10).tolist()),
        ("QCUL_99", numpy.around(QCUL_99, decimals=10).tolist()),
        ("QCUL_95_line", numpy.around(QCUL_95_line, decimals=3).tolist()),
        ("QCUL_99_line", numpy.around(QCUL_99_line, decimals=3).tolist()),
        ("T2CUL_95", numpy.around(T2CUL_95, decimals=3).tolist()),
        ("T2CUL_99", numpy.around(T2CUL_99, decimals=3).tolist()),
        ("T2CUL_95_line", numpy.around(T2CUL_95_line, decimals=3).tolist()),
        ("T2CUL_99_line", numpy.around(T2CUL_99_line, decimals=3).tolist()),
        ("Kesi_95", numpy.around(Kesi_95, decimals=3).tolist()),
        ("Kesi_99", numpy.around(Kesi_99, decimals=3).tolist()),
        ("Kesi_95_line", numpy.around(Kesi_95_line, decimals=3).tolist()),
        ("Kesi_99_line", numpy.around(Kesi_99_line, decimals=3).tolist()),
        ("COV", numpy.around(covX, decimals=3).tolist()),
        ("K", k),
        ("R", numpy.around(R, decimals=3).tolist()),
        ("featValue", numpy.around(featValue, decimals=3).tolist()),
        ("featVec", numpy.around(featVec, decimals=3).tolist()),
        ("selectVec", numpy.around(selectVec, decimals=3).tolist()),
    ]
    result = dict(items)
    res_items = [("Model_info", result), ("Model_type", "PCA")]
    result = dict(res_items)
    return json.dumps(result)


# Members whose matrix columns are eigenvectors, each determined only up to sign.
SIGNED_COLUMNS = ("featVec", "selectVec")


def _same_number(a, b):
    return a == b or (
        isinstance(a, float) and isinstance(b, float) and math.isnan(a) and math.isnan(b)
    )


def _columns_agree(name, rows_a, rows_b):
    """Column j of `rows_a` equals column j of `rows_b` or its negation."""
    if not isinstance(rows_a, list) or not isinstance(rows_b, list) or len(rows_a) != len(rows_b):
        return False, "%s: %s rows against %s" % (name, _length(rows_a), _length(rows_b))
    widths = {len(row) for row in rows_a} | {len(row) for row in rows_b}
    if len(widths) > 1:
        return False, "%s: rows of unequal width %s" % (name, sorted(widths))
    width = widths.pop() if widths else 0
    for j in range(width):
        column_a = [row[j] for row in rows_a]
        column_b = [row[j] for row in rows_b]
        same = all(_same_number(x, y) for x, y in zip(column_a, column_b))
        negated = all(_same_number(x, -y) for x, y in zip(column_a, column_b))
        if not (same or negated):
            for i, (x, y) in enumerate(zip(column_a, column_b)):  # noqa: B007 (i is reported)
                if not (_same_number(x, y) or _same_number(x, -y)):
                    break
            return False, "%s: column %d differs beyond its sign (row %d: %r against %r)" % (
                name,
                j,
                i,
                x,
                y,
            )
    return True, ""


def _length(value):
    return len(value) if isinstance(value, list) else type(value).__name__


def records_agree(text_a, text_b):
    """Whether two model record texts agree; returns (agree, reason).

    Every member must have the same JSON text in both records, in the same
    order, except "featVec" and "selectVec": there each column may be
    negated as a whole, because an eigenvector's sign is the solver's choice.
    """
    try:
        record_a = json.loads(text_a)
        record_b = json.loads(text_b)
    except (TypeError, ValueError) as error:
        return False, "not a JSON record: %s" % error
    if list(record_a) != list(record_b):
        return False, "top-level members %s against %s" % (list(record_a), list(record_b))
    if json.dumps(record_a.get("Model_type")) != json.dumps(record_b.get("Model_type")):
        return False, "Model_type %r against %r" % (
            record_a.get("Model_type"),
            record_b.get("Model_type"),
        )
    info_a = record_a.get("Model_info")
    info_b = record_b.get("Model_info")
    if not isinstance(info_a, dict) or not isinstance(info_b, dict):
        return False, "Model_info is not an object in both records"
    if list(info_a) != list(info_b):
        return False, "Model_info members %s against %s" % (list(info_a), list(info_b))
    for name in info_a:
        if name in SIGNED_COLUMNS:
            agree, reason = _columns_agree(name, info_a[name], info_b[name])
            if not agree:
                return False, reason
        else:
            written_a = json.dumps(info_a[name])
            written_b = json.dumps(info_b[name])
            if written_a != written_b:
                where, part_a, part_b = _first_difference(info_a[name], info_b[name])
                return False, "%s%s: %s against %s" % (name, where, part_a, part_b)
    return True, ""


def _first_difference(a, b):
    """The index path of the first element written differently, and both texts there."""
    if isinstance(a, list) and isinstance(b, list) and len(a) == len(b):
        for i, (x, y) in enumerate(zip(a, b)):
            if json.dumps(x) != json.dumps(y):
                where, part_a, part_b = _first_difference(x, y)
                return "[%d]%s" % (i, where), part_a, part_b
    if isinstance(a, list) and isinstance(b, list):
        return "", "%d elements" % len(a), "%d elements" % len(b)
    return "", json.dumps(a), json.dumps(b)
