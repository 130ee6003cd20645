"""`python -m pcatrain demo|train|serve`."""

import sys

from .cli import main

sys.exit(main())
