# Debian's node-llhttp ships llhttp's C sources rather than a library; compile them here.
find_path(LLHTTP_INCLUDE_DIR llhttp.h PATHS /usr/share/include/llhttp /usr/include/llhttp REQUIRED)
find_path(LLHTTP_SOURCE_DIR llhttp.c PATHS /usr/share/llhttp REQUIRED)

# llhttp 8.1 swallows the ';' that ends an unquoted chunk extension value, so a second extension
# after a valued one (";a=b;c=d", which RFC 9112 allows) is refused. The parser's state after the
# value expects that ';' itself: the build uses a copy without the extra step. Sources that do not
# carry the fault are used as they are.
file(READ ${LLHTTP_SOURCE_DIR}/llhttp.c llhttp_source)
set(llhttp_swallowed_semicolon
    "    p++;\n    goto s_n_llhttp__internal__n_invoke_llhttp__on_chunk_extension_value_complete_2;")
string(REPLACE "${llhttp_swallowed_semicolon}"
               "    goto s_n_llhttp__internal__n_invoke_llhttp__on_chunk_extension_value_complete_2;"
               llhttp_source "${llhttp_source}")
set(llhttp_parser ${CMAKE_BINARY_DIR}/llhttp/llhttp.c)
# Written through a copy that changes only when the text does, so a reconfigure rebuilds nothing.
file(WRITE ${CMAKE_BINARY_DIR}/llhttp/llhttp.c.new "${llhttp_source}")
configure_file(${CMAKE_BINARY_DIR}/llhttp/llhttp.c.new ${llhttp_parser} COPYONLY)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${LLHTTP_SOURCE_DIR}/llhttp.c)

add_library(llhttp STATIC ${LLHTTP_SOURCE_DIR}/api.c ${LLHTTP_SOURCE_DIR}/http.c ${llhttp_parser})
target_include_directories(llhttp SYSTEM PUBLIC ${LLHTTP_INCLUDE_DIR})
set_target_properties(llhttp PROPERTIES C_STANDARD 99)
target_compile_options(llhttp PRIVATE -w)
