# The HTTP server: connections, the request filter and routes, the operation frame, the page's
# security policy and the placeholder page, the listening loop.
target_sources(hivrel_web PRIVATE http_server.cc request_rules.cc request_filter.cc op_frame.cc
               csp.cc placeholder_page.cc web_service.cc)
hivrel_unit_test(web_server_test SOURCES server_rules_test.cc web_server_test.cc
                 LIBS hivrel_web hivrel_testing)
# rapidjson's stack adds to its null pointer before its first allocation, which the sanitizer
# builds would stop on at the first operation body read.
set_source_files_properties(op_frame.cc PROPERTIES COMPILE_OPTIONS -fno-sanitize=pointer-overflow)
