tallio_component(base two SOURCES Two.cpp LINK tallio_base_one)
