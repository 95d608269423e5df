# Results of several kernels are fixed bit for bit, so no contraction into FMA
# and no fast-math anywhere; SIMD is chosen at run time, never by -march.
add_compile_options(-Wall -Wextra -Wno-unused-parameter -ffp-contract=off -fno-strict-aliasing)

if(VMN_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  add_compile_definitions(VMN_SANITIZE=1)
endif()
if(VMN_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()
if(VMN_TEST_HOOKS)
  add_compile_definitions(VMN_TEST_HOOKS=1)
endif()
if(VMN_FUZZ)
  # Libraries get coverage instrumentation; the fuzz targets add the fuzzer main.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
