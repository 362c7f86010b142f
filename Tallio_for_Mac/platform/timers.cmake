# Timers standing in for the platform's: a sleep on the boot-time clock (suspend counts) and
# a repeating background activity.
tallio_component(platform timers
  SOURCES Timers.cpp
  LINK Qt6::Core QCoro6::Core)
