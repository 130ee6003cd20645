"""Sample matrices shared by the tests."""

import numpy


def correlated(m, n, seed=0, decimals=None):
    """m samples of n points driven by three common factors plus noise; rounded to
    `decimals` when given, as a historian delivers them."""
    rng = numpy.random.default_rng(seed)
    samples = rng.normal(size=(m, 3)) @ rng.normal(size=(3, n)) + 0.3 * rng.normal(size=(m, n))
    return samples if decimals is None else numpy.round(samples, decimals)
