"""``python -m vantorel``: the command line of `vantorel.cli`."""

from .cli import main

raise SystemExit(main())
