# The latency map: built from the RTT lines of the status cache, drawn as a PNG.

target_sources(hivrel_web PRIVATE rtt_map.cc rtt_edges.cc rtt_png.cc rtt_handlers.cc)

# The PNG encoder and its deflate are linked from their archives, as the node's other C++
# libraries are, so the executable needs no image library on the host.
find_path(HIVREL_PNG_INCLUDE_DIR png.h REQUIRED)
find_library(HIVREL_LIBPNG_STATIC NAMES libpng16.a REQUIRED)
find_library(HIVREL_LIBZ_STATIC NAMES libz.a REQUIRED)
target_include_directories(hivrel_web PRIVATE ${HIVREL_PNG_INCLUDE_DIR})
target_link_libraries(hivrel_web PRIVATE ${HIVREL_LIBPNG_STATIC} ${HIVREL_LIBZ_STATIC} m)

hivrel_unit_test(web_rtt_test SOURCES rtt_map_test.cc rtt_handlers_test.cc
                 LIBS hivrel_web hivrel_testing)
