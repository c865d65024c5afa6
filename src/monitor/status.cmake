# System status lines and interface statistics of the node's own report.
target_sources(hivrel_monitor PRIVATE system_status.cc self_status.cc disk_status.cc
               net_status.cc)
hivrel_unit_test(monitor_status_test
  SOURCES system_status_test.cc disk_status_test.cc net_status_test.cc
  LIBS hivrel_monitor hivrel_testing)
