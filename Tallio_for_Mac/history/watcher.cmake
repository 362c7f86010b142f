# Recursive inotify watch over the agents' log folders, reporting changes through one callback.
tallio_component(history watcher SOURCES CompanionLogWatcher.cpp)
