from boot import entry
from boot.matrix import main

entry.exit(main())
