if(BRIVEX_SANITIZER STREQUAL "asan")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(BRIVEX_SANITIZER STREQUAL "tsan")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(BRIVEX_SANITIZER STREQUAL "fuzz")
  # libFuzzer coverage in every unit; the fuzz targets add the fuzzer's own main.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(NOT BRIVEX_SANITIZER STREQUAL "")
  message(FATAL_ERROR "BRIVEX_SANITIZER must be empty, asan, tsan or fuzz")
endif()
