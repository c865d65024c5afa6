# The latency map: built from the RTT lines of the status cache, drawn as a PNG.

target_sources(hivrel_web PRIVATE rttmap/rtt_map.cc rttmap/rtt_edges.cc rttmap/rtt_png.cc rttmap/rtt_handlers.cc)

# The PNG encoder and its deflate are linked from their archives, as the node's other C++
# libraries are, so the executable needs no image library on the host.
find_path(HIVREL_PNG_INCLUDE_DIR png.h REQUIRED)
find_library(HIVREL_LIBPNG_STATIC NAMES libpng16.a REQUIRED)
find_library(HIVREL_LIBZ_STATIC NAMES libz.a REQUIRED)
target_include_directories(hivrel_web PRIVATE ${HIVREL_PNG_INCLUDE_DIR})
target_link_libraries(hivrel_web PRIVATE ${HIVREL_LIBPNG_STATIC} ${HIVREL_LIBZ_STATIC} m)

hivrel_unit_test(web_rtt_test SOURCES rttmap/rtt_map_test.cc rttmap/rtt_handlers_test.cc
                 LIBS hivrel_web hivrel_testing)
