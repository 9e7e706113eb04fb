# Helpers shared by every module's CMakeLists.txt.

# Adds each direct sub-folder of DIR that holds a CMakeLists.txt.
function(zentu_add_module_dirs dir)
  file(GLOB children LIST_DIRECTORIES true ${dir}/*)
  list(SORT children)
  foreach(child ${children})
    if(IS_DIRECTORY ${child} AND EXISTS ${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()

# zentu_module(NAME <target> [SOURCES ...] [DEPS ...])
# A static library of one module. Without SOURCES, every .cpp of the folder.
function(zentu_module)
  cmake_parse_arguments(M "" "NAME" "SOURCES;DEPS" ${ARGN})
  if(NOT M_SOURCES)
    file(GLOB M_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
  if(NOT M_SOURCES)
    # Headers only, so far.
    add_library(${M_NAME} INTERFACE)
    target_include_directories(${M_NAME} INTERFACE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR})
    target_link_libraries(${M_NAME} INTERFACE ${M_DEPS})
    return()
  endif()
  add_library(${M_NAME} STATIC ${M_SOURCES})
  target_include_directories(${M_NAME} PUBLIC ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR})
  target_link_libraries(${M_NAME} PUBLIC ${M_DEPS})
endfunction()

# zentu_test(NAME <exe> [SOURCES ...] [DEPS ...])
# One GoogleTest executable, run by CTest from the build folder. Without
# SOURCES, every .cpp of the folder. Tests find shared fixtures through
# ZENTU_SOURCE_DIR and ZENTU_TESTDATA_DIR.
function(zentu_test)
  cmake_parse_arguments(T "" "NAME" "SOURCES;DEPS" ${ARGN})
  if(NOT T_SOURCES)
    file(GLOB T_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
  if(NOT T_SOURCES)
    message(STATUS "${T_NAME}: no test sources yet")
    return()
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${T_NAME} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  add_test(NAME ${T_NAME} COMMAND ${T_NAME} WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  set_tests_properties(${T_NAME} PROPERTIES
    ENVIRONMENT "ZENTU_SOURCE_DIR=${CMAKE_SOURCE_DIR};ZENTU_TESTDATA_DIR=${CMAKE_SOURCE_DIR}/../shared/testdata;ZENTU_BINARY=$<TARGET_FILE:zentu-proxy>"
    TIMEOUT 600)
endfunction()
