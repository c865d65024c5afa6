# Acknowledgements and removals.
target_sources(hivrel_web PRIVATE ops.cc)
hivrel_unit_test(web_ops_test SOURCES ops_test.cc LIBS hivrel_web hivrel_testing)
