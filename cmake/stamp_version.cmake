# Writes the version source: the fixed version when one is given, else the current Unix time.
# Run at every build, so each build carries its own build time. With NEXT_OUTPUT, also writes
# the source of a build one version newer (the tests' upgrade build), from the same stamp.
if(FIXED_VERSION)
  set(version "${FIXED_VERSION}")
else()
  string(TIMESTAMP version "%s" UTC)
endif()

function(write_version output version)
  set(content "// Generated at build time.\nnamespace hivrel {\nextern const char kBuildVersion[] = \"${version}\";\n}  // namespace hivrel\n")
  file(WRITE "${output}.tmp" "${content}")
  execute_process(COMMAND ${CMAKE_COMMAND} -E copy_if_different "${output}.tmp" "${output}")
endfunction()

write_version("${OUTPUT}" "${version}")
if(NEXT_OUTPUT)
  math(EXPR next "${version} + 1")
  write_version("${NEXT_OUTPUT}" "${next}")
endif()
