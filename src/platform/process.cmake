# Child processes in their own process group.
target_sources(hivrel_platform PRIVATE linux/process.cc)
hivrel_unit_test(process_test SOURCES process_test.cc LIBS hivrel_platform hivrel_testing)
