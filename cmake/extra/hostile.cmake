# The hostile-request tests write their bundles with the make_bundle tool.
if(TARGET hostile_test)
  target_compile_definitions(hostile_test PRIVATE ORVO_MAKE_BUNDLE="$<TARGET_FILE:make_bundle>")
  add_dependencies(hostile_test make_bundle)
endif()
