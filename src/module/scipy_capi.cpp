// Lookup of the BLAS, LAPACK and special-function pointers SciPy publishes.
