# Host metrics on Linux: pure parsers of the /proc, /sys and /etc texts, and the reader over them.
target_sources(hivrel_platform PRIVATE linux/proc_parsers.cc)
