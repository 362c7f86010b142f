tallio_component(base one SOURCES One.cpp)
