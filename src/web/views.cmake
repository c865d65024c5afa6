# The list views, the summary and the tiles.
target_sources(hivrel_web PRIVATE value_text.cc row_json.cc groups.cc status_rows.cc views.cc
               summary.cc)

hivrel_unit_test(web_views_test SOURCES value_text_test.cc groups_test.cc views_test.cc
                 LIBS hivrel_web hivrel_testing)
hivrel_unit_test(web_summary_test SOURCES summary_test.cc LIBS hivrel_web hivrel_testing)
