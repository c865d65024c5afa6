# The fleet status cache and the orderings every view sorts by.
target_sources(hivrel_web PRIVATE order.cc status_cache.cc status_rebuild.cc stale_status.cc
               ack_index.cc)
hivrel_unit_test(web_cache_test
  SOURCES order_test.cc stale_status_test.cc ack_index_test.cc status_cache_test.cc
          status_cache_diff_test.cc
  LIBS hivrel_web hivrel_testing)
