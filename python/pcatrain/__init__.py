"""Companion tools of the PCA_Train module."""
