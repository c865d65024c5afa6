# The dashboard page: its embedded assets, rendering, cache and handlers.
