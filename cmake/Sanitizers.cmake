# Host code under test runs with AddressSanitizer and UBSan; any report fails
# the test rather than scrolling past.
set(HOST_SANITIZE -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)

function(host_sanitized target)
  target_compile_options(${target} PRIVATE ${HOST_SANITIZE})
  target_link_options(${target} PRIVATE ${HOST_SANITIZE})
endfunction()
