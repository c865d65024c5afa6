# The shell pool: pooled shells, their marker protocol and the batch's shell-task scheduling.
target_sources(hivrel_monitor PRIVATE shell_pool.cc pool_task.cc pool_schedule.cc)
