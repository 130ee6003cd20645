"""What the tests and the benchmarks both run against: the PCA monitoring model written in
plain NumPy and SciPy (`model`) and its monitoring statistics (`monitor`), synthetic samples
(`samples`) and histories generated chunk by chunk where they are used (`history`), loopback
stand-ins of the historian and the cleaning service (`services`), and a cluster of hosts in
network namespaces (`hosts`, driving tools/cluster.sh)."""
