# camres_add_testkit(<target> <source with the factory>): compiles the test kit's checks into a
# team's GoogleTest binary, where they run on the implementation that the team's
# camresTestkitMakeImplementation() makes, beside the team's own tests and on its one copy of
# GoogleTest. The target links GoogleTest itself (with a main, e.g. GTest::gtest_main).
set_property(GLOBAL PROPERTY CAMRES_TESTKIT_CHECKS_DIR "${CAMRES_TESTKIT_CHECKS_DIR}")

function(camres_add_testkit target factory_source)
  if(NOT TARGET ${target})
    message(FATAL_ERROR "camres_add_testkit: ${target} is not a target")
  endif()
  get_property(_dir GLOBAL PROPERTY CAMRES_TESTKIT_CHECKS_DIR)
  target_sources(${target} PRIVATE ${factory_source}
    ${_dir}/ContractChecks.cpp ${_dir}/CaseChecks.cpp ${_dir}/Summary.cpp ${_dir}/InProcess.cpp)
  target_include_directories(${target} PRIVATE ${_dir})
  target_link_libraries(${target} PRIVATE camResource::testkit)
endfunction()
