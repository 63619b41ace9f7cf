# The host side: the firmware modules on the board models, the virtual board, quilmor-sim, tests.

# AddressSanitizer and UndefinedBehaviorSanitizer over everything built here (CI builds it in a
# build directory of its own: `make test-asan`). Any finding stops the program that made it.
option(QUILMOR_SANITIZE "Build the host side with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
if(QUILMOR_SANITIZE)
  # GCC 12's flow analysis under the sanitizers' instrumentation warns of uninitialised members
  # inside libstdc++ itself (std::regex, std::function); the plain build keeps the warning.
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer
                      -Wno-maybe-uninitialized)
  add_link_options(-fsanitize=address,undefined)
endif()
find_package(PkgConfig REQUIRED)
pkg_check_modules(UNICORN REQUIRED IMPORTED_TARGET unicorn)
# Fault reports disassemble the faulting instruction.
pkg_check_modules(CAPSTONE REQUIRED IMPORTED_TARGET capstone)
find_package(GTest REQUIRED)
include(GoogleTest)

set(QUILMOR_IMAGE "${CMAKE_SOURCE_DIR}/build/arm/quilmor.elf" CACHE FILEPATH "The firmware image the virtual board runs")

# Firmware modules compiled for the host: registers become proxies into the models.
list(FILTER FIRMWARE_SOURCES EXCLUDE REGEX "startup_[^/]*$")
add_library(quilmor_firmware_host STATIC ${FIRMWARE_SOURCES} ${PLATFORM_SOURCES} ${CMAKE_SOURCE_DIR}/platform/host_port.cpp)
target_include_directories(quilmor_firmware_host PUBLIC ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/platform)
target_compile_definitions(quilmor_firmware_host PUBLIC QUILMOR_HOST=1)
# The firmware's entry point must not clash with a test program's.
set_source_files_properties(${CMAKE_SOURCE_DIR}/src/main.cpp PROPERTIES COMPILE_DEFINITIONS main=quilmor_firmware_main)

file(GLOB_RECURSE SIM_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/sim/*.cpp)
list(FILTER SIM_SOURCES EXCLUDE REGEX "/sim/app/")
add_library(quilmor_sim STATIC ${SIM_SOURCES})
# The CPU's rooms are compiled as one unit, so that the per-block path through them (block
# start, time, register accesses, the interpreter) is inlined as it was in one file.
file(GLOB_RECURSE SIM_CPU_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/sim/cpu/*.cpp)
set_source_files_properties(${SIM_CPU_SOURCES} PROPERTIES UNITY_GROUP cpu)
set_target_properties(quilmor_sim PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
target_include_directories(quilmor_sim PUBLIC ${CMAKE_SOURCE_DIR}/sim ${CMAKE_SOURCE_DIR})
target_link_libraries(quilmor_sim PUBLIC PkgConfig::UNICORN PkgConfig::CAPSTONE)
target_compile_definitions(quilmor_sim PUBLIC QUILMOR_IMAGE="${QUILMOR_IMAGE}" QUILMOR_SOURCE_DIR="${CMAKE_SOURCE_DIR}")

# Programs go to a bin/ of their own build: build/bin for the default build (build/host, as the
# README says), <build dir>/bin for any other, which then never overwrites the default one's.
if(CMAKE_BINARY_DIR STREQUAL "${CMAKE_SOURCE_DIR}/build/host")
  set(QUILMOR_BIN_DIR ${CMAKE_SOURCE_DIR}/build/bin)
else()
  set(QUILMOR_BIN_DIR ${CMAKE_BINARY_DIR}/bin)
endif()

# quilmor-sim: its views, live sessions, recorder and web twin are a library that tests link too.
# The web twin's HTTP server and JSON come from Debian (libcpp-httplib-dev, nlohmann-json3-dev).
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
find_package(nlohmann_json 3 REQUIRED)
find_package(Threads REQUIRED)
file(GLOB SIM_APP_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/sim/app/*.cpp)
list(FILTER SIM_APP_SOURCES EXCLUDE REGEX "/sim/app/main\\.cpp$")
add_library(quilmor_app STATIC ${SIM_APP_SOURCES})
target_include_directories(quilmor_app PUBLIC ${CMAKE_SOURCE_DIR}/sim/app)
target_link_libraries(quilmor_app PUBLIC quilmor_sim PkgConfig::HTTPLIB nlohmann_json::nlohmann_json Threads::Threads)
add_executable(quilmor-sim ${CMAKE_SOURCE_DIR}/sim/app/main.cpp)
target_link_libraries(quilmor-sim PRIVATE quilmor_app)
set_target_properties(quilmor-sim PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${QUILMOR_BIN_DIR})

# Every folder of tests/ with C++ files is one test program; each test runs as its own process,
# so the firmware's file-scope state starts fresh in every test.
enable_testing()
file(GLOB TEST_DIRS LIST_DIRECTORIES true ${CMAKE_SOURCE_DIR}/tests/*)
foreach(dir ${TEST_DIRS})
  file(GLOB test_sources CONFIGURE_DEPENDS ${dir}/*.cpp)
  if(IS_DIRECTORY ${dir} AND test_sources)
    get_filename_component(area ${dir} NAME)
    add_executable(test_${area} ${test_sources})
    target_link_libraries(test_${area} PRIVATE quilmor_firmware_host quilmor_sim GTest::gtest_main GTest::gmock)
    target_compile_definitions(test_${area} PRIVATE QUILMOR_TEST_DIR="${dir}" QUILMOR_BIN_DIR="${QUILMOR_BIN_DIR}")
    gtest_discover_tests(test_${area} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS ${area})
  endif()
endforeach()
# The end-to-end scenarios again at each worst-case corner of the board (crystal, display
# oscillator, bus capacitance), each corner a label of its own: `ctest -L corner-lcd-osc-190kHz`.
set(QUILMOR_CORNERS "hse-startup=0.5ms" "hse-startup=10ms" "hse=absent" "lcd-osc=190kHz" "lcd-osc=350kHz"
    "i2c-capacitance=100pF")
if(TARGET test_e2e)
  foreach(corner ${QUILMOR_CORNERS})
    string(REPLACE "=" "-" corner_name "${corner}")
    gtest_discover_tests(test_e2e DISCOVERY_TIMEOUT 60 TEST_PREFIX "corner-${corner_name}."
                         PROPERTIES LABELS "corner-${corner_name}" ENVIRONMENT "QUILMOR_BOARD=${corner}")
  endforeach()
endif()
if(TARGET test_app)
  target_link_libraries(test_app PRIVATE quilmor_app)
endif()
# The web twin in a real browser: headless Chromium driven by Selenium, on quilmor-sim --serve.
# Debian's python3-selenium belongs to /usr/bin/python3, whatever python3 comes first on PATH.
add_test(NAME web.browser COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tests/web/browser_test.py
         --sim ${QUILMOR_BIN_DIR}/quilmor-sim --image ${QUILMOR_IMAGE})
set_tests_properties(web.browser PROPERTIES LABELS web TIMEOUT 300)
add_test(NAME web.record_replay COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tests/web/record_replay_test.py
         --sim ${QUILMOR_BIN_DIR}/quilmor-sim --image ${QUILMOR_IMAGE})
set_tests_properties(web.record_replay PROPERTIES LABELS web TIMEOUT 300)
# The scenario tests run quilmor-sim itself.
foreach(area scenario debug vcd)
  if(TARGET test_${area} AND TARGET quilmor-sim)
    add_dependencies(test_${area} quilmor-sim)
  endif()
endforeach()

# Benchmarks: built with the host side, run only by `make bench`.
file(GLOB BENCH_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/bench/*.cpp)
foreach(src ${BENCH_SOURCES})
  get_filename_component(name ${src} NAME_WE)
  add_executable(bench_${name} ${src})
  target_link_libraries(bench_${name} PRIVATE quilmor_firmware_host quilmor_sim)
  set_target_properties(bench_${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${QUILMOR_BIN_DIR})
endforeach()
