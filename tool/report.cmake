# The sysop tool's reports: stats, the export formats and reading an import
# file. Pure functions over the list's bytes; the program links this.
add_library(tool_report STATIC ${CMAKE_CURRENT_LIST_DIR}/report.cpp)
target_include_directories(tool_report PUBLIC ${CMAKE_CURRENT_LIST_DIR}/include)
# The records come from list/; names go between CP437 and UTF-8 with the
# kit's table, the one callers' terminals get.
target_link_libraries(tool_report PUBLIC list PRIVATE kit_wire tool_text)
