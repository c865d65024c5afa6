# The shell pool: pooled shells, their marker protocol and the batch's shell-task scheduling.
target_sources(hivrel_monitor PRIVATE shell_pool.cc pool_task.cc pool_schedule.cc)
hivrel_unit_test(monitor_pool_test
  SOURCES shell_pool_test.cc pool_task_test.cc pool_schedule_test.cc
  LIBS hivrel_monitor hivrel_testing)
