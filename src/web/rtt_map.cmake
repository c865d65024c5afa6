# The latency map: built from the RTT lines of the status cache, drawn as a PNG.
