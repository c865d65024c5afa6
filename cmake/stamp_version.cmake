# Writes the version source: the fixed version when one is given, else the current Unix time.
# Run at every build, so each build carries its own build time.
if(FIXED_VERSION)
  set(version "${FIXED_VERSION}")
else()
  string(TIMESTAMP version "%s" UTC)
endif()
set(content "// Generated at build time.\nnamespace hivrel {\nextern const char kBuildVersion[] = \"${version}\";\n}  // namespace hivrel\n")
file(WRITE "${OUTPUT}.tmp" "${content}")
execute_process(COMMAND ${CMAKE_COMMAND} -E copy_if_different "${OUTPUT}.tmp" "${OUTPUT}")
