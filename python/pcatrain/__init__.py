"""Companion tools of the PCA_Train module: a simulated plant, loopback historian and
cleaning services, a default oversampler and the `pcatrain` command line."""

from .sample import SAMPLE_POINTS, SAMPLE_REQUEST, sample_request

__all__ = ["SAMPLE_POINTS", "SAMPLE_REQUEST", "sample_request"]
