function(kestrov_warnings target)
  target_compile_options(${target} PRIVATE
    -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wsuggest-override
    -Wimplicit-fallthrough -Wformat=2
    # Designated initializers that leave members at their defaults are intended.
    -Wno-missing-field-initializers)
  if(KESTROV_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
