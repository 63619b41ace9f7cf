# The image for the STM32F407: build/arm/quilmor.elf with .bin, .hex, .map and the named objects.
set(FIRMWARE_FLAGS -fno-exceptions -fno-rtti -ffunction-sections -fdata-sections
    -fno-threadsafe-statics -fno-use-cxa-atexit)
set(LINKER_SCRIPT ${CMAKE_SOURCE_DIR}/platform/stm32f407vg.ld)

add_executable(quilmor ${FIRMWARE_SOURCES} ${FIRMWARE_ASM} ${PLATFORM_SOURCES})
set_target_properties(quilmor PROPERTIES SUFFIX ".elf" RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
target_include_directories(quilmor PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/platform)
target_compile_options(quilmor PRIVATE $<$<COMPILE_LANGUAGE:CXX>:${FIRMWARE_FLAGS}> -ffunction-sections -fdata-sections -O2 -g)
target_link_options(quilmor PRIVATE -T${LINKER_SCRIPT} -Wl,--gc-sections -Wl,-Map=${CMAKE_BINARY_DIR}/quilmor.map)
# Kept callable from a debugger and the virtual board even where nothing in the image calls
# them: one out-of-line copy of each inline delay, and the time base's whole interface.
foreach(fn Delay Delayms VORN_DELAY_Init VORN_DELAY_EnableDelayTimer VORN_DELAY_DisableDelayTimer
        VORN_DELAY_TimerCreate VORN_DELAY_TimerDelete VORN_DELAY_TimerStop VORN_DELAY_TimerStart
        VORN_DELAY_TimerReset VORN_DELAY_TimerAutoReload VORN_DELAY_TimerAutoReloadValue)
  target_link_options(quilmor PRIVATE -Wl,--undefined=${fn})
endforeach()
# The arm controller's operations likewise, where main inlines them.
foreach(fn initSteps updateArm updateShoulderHorizontal updateShoulderVertical updateCubit updateWristVertical
        updateWristRotation updateClaw lcd_PrintLabels lcd_ShowNunchukValues powerOnControl initServos)
  target_link_options(quilmor PRIVATE -Wl,--undefined=${fn})
endforeach()
# The Nunchuk's angle steps, inlined into their getters, for host/target comparisons.
target_link_options(quilmor PRIVATE -Wl,--undefined=nunchuk_PitchOf -Wl,--undefined=nunchuk_RollOf)
# The display driver's operations likewise, for tests that call them on the virtual board.
foreach(fn lcd_init lcd_cls lcd_str lcd_strxy lcd_locate lcd_int lcd_intxy lcd_writedata lcd_writecommand
        lcd_writenibble LCD_ReadNibble LCD_ReadStatus)
  target_link_options(quilmor PRIVATE -Wl,--undefined=${fn})
endforeach()
set_target_properties(quilmor PROPERTIES LINK_DEPENDS ${LINKER_SCRIPT})

# The deliverable objects under their own names, beside the image.
set(NAMED_OBJECTS main vorn_stm32f4_delay vorn_stm32f4_servo)
set(COPY_OBJECTS "")
foreach(obj ${NAMED_OBJECTS})
  if(EXISTS ${CMAKE_SOURCE_DIR}/src/${obj}.cpp)
    list(APPEND COPY_OBJECTS COMMAND ${CMAKE_COMMAND} -E copy
         ${CMAKE_BINARY_DIR}/CMakeFiles/quilmor.dir/src/${obj}.cpp.obj ${CMAKE_BINARY_DIR}/${obj}.o)
  endif()
endforeach()

add_custom_command(TARGET quilmor POST_BUILD
  COMMAND ${CMAKE_OBJCOPY} -O binary $<TARGET_FILE:quilmor> ${CMAKE_BINARY_DIR}/quilmor.bin
  COMMAND ${CMAKE_OBJCOPY} -O ihex $<TARGET_FILE:quilmor> ${CMAKE_BINARY_DIR}/quilmor.hex
  ${COPY_OBJECTS}
  VERBATIM)
# `make image` prints the flash and RAM use after every build (scripts/size.sh).

# A small image for the emulator's own tests (tests/emulator): the start-up code and a test
# program; no section garbage collection, so that every function stays callable.
file(GLOB EMULATOR_TEST_IMAGE_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/emulator/image/*.cpp)
if(EMULATOR_TEST_IMAGE_SOURCES)
  add_executable(emulator_test_image ${EMULATOR_TEST_IMAGE_SOURCES}
      ${CMAKE_SOURCE_DIR}/src/startup_stm32f40xx.cpp ${CMAKE_SOURCE_DIR}/src/system_stm32f4xx.cpp)
  set_target_properties(emulator_test_image PROPERTIES SUFFIX ".elf" RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
  target_include_directories(emulator_test_image PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/platform)
  target_compile_options(emulator_test_image PRIVATE $<$<COMPILE_LANGUAGE:CXX>:${FIRMWARE_FLAGS}> -O2 -g)
  target_link_options(emulator_test_image PRIVATE -T${LINKER_SCRIPT})
endif()

# The speed-reference image of the emulator bench, at two lengths so that start-up time cancels.
foreach(len short long)
  if(len STREQUAL short)
    set(iterations 1000000)
  else()
    set(iterations 500000000)
  endif()
  add_executable(bench_busy_loop_${len} ${CMAKE_SOURCE_DIR}/bench/image/busy_loop.S)
  set_target_properties(bench_busy_loop_${len} PROPERTIES SUFFIX ".elf" RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}
      LINKER_LANGUAGE C)
  target_compile_definitions(bench_busy_loop_${len} PRIVATE ITERATIONS=${iterations})
  target_link_options(bench_busy_loop_${len} PRIVATE -nostartfiles -nostdlib -Ttext=0x08000000 -Wl,-e,Reset_Handler)
endforeach()
