# Acknowledgements and removals.
target_sources(hivrel_web PRIVATE ops.cc)
