# System status lines and interface statistics of the node's own report.
target_sources(hivrel_monitor PRIVATE net_status.cc)
hivrel_unit_test(monitor_status_test SOURCES net_status_test.cc LIBS hivrel_monitor hivrel_testing)
