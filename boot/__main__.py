import sys

from boot.cli import main

sys.exit(main())
