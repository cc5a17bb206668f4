"""`python -m tulm`: the same command as the `tulm` console script."""

from tulm.cli import main

raise SystemExit(main())
