import sys

from boot.matrix import main

sys.exit(main())
