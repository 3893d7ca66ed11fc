"""Stand-in for the companion package ``korvane.test.signals``.

The platform package exposes the analysis functions by name (so that wrappers
installed here apply to every caller) and the compiled module ``impl``.
"""
