# System status lines and interface statistics of the node's own report.
