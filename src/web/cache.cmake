# The fleet status cache and the orderings every view sorts by.
target_sources(hivrel_web PRIVATE order.cc status_cache.cc status_rebuild.cc stale_status.cc
               ack_index.cc)
