# One running copy per user: a lock file in the runtime folder.
tallio_component(platform instance
  SOURCES SingleInstanceLock.cpp
  LINK PRIVATE Qt6::Core)
