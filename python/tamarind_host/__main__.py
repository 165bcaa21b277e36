"""`python -m tamarind_host`: see `tamarind_host.cli`."""
import sys

from .cli import main

sys.exit(main())
