# The dashboard page: its embedded assets, rendering, cache and handlers.

# The page's template, script and logo become one generated source, rebuilt when any changes.
set(page_assets ${CMAKE_CURRENT_SOURCE_DIR}/views/assets/page.html
                ${CMAKE_CURRENT_SOURCE_DIR}/views/assets/page_script.html
                ${CMAKE_CURRENT_SOURCE_DIR}/views/assets/logo.jpg)
set(page_assets_cc ${CMAKE_CURRENT_BINARY_DIR}/generated/page_assets.cc)
add_custom_command(
  OUTPUT ${page_assets_cc}
  COMMAND ${CMAKE_COMMAND} -DOUTPUT=${page_assets_cc} -DHTML=${CMAKE_CURRENT_SOURCE_DIR}/views/assets/page.html
          -DSCRIPT=${CMAKE_CURRENT_SOURCE_DIR}/views/assets/page_script.html
          -DLOGO=${CMAKE_CURRENT_SOURCE_DIR}/views/assets/logo.jpg
          -P ${CMAKE_SOURCE_DIR}/cmake/embed_assets.cmake
  DEPENDS ${page_assets} ${CMAKE_SOURCE_DIR}/cmake/embed_assets.cmake
  COMMENT "Embedding the dashboard page's assets")
target_sources(hivrel_web PRIVATE ${page_assets_cc})
target_sources(hivrel_web PRIVATE views/page.cc views/page_render.cc)
hivrel_unit_test(web_page_test SOURCES http/page_test.cc LIBS hivrel_web hivrel_testing)
