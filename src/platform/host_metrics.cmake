# Host metrics on Linux: pure parsers of the /proc, /sys and /etc texts, and the reader over them.
target_sources(hivrel_platform PRIVATE linux/host_metrics.cc linux/proc_parsers.cc)

hivrel_unit_test(host_metrics_test
  SOURCES host_metrics_test.cc
  LIBS hivrel_platform hivrel_testing)
