tallio_component(top linked SOURCES UsesOne.cpp LINK tallio_base_one)
tallio_component(top through SOURCES UsesOne.cpp LINK tallio_base_two)
tallio_component(top unlinked SOURCES UsesOne.cpp)
