# The speakerphone's USB IDs are compiled into the session library, which
# opens only an interface with those IDs and the variant's report lengths:
# its report buffers are sized for those lengths. A vendor ID of 0 would let
# it open any interface at all, and a product ID of 0xFFFF would leave the
# 64-byte variant (product ID + 1) with none, so both are refused here, as
# is text the compiler and CMake would read as different numbers (a leading
# 0 is octal to the one, decimal to the other).
function(azk_check_usb_id name min max)
  set(text "${${name}}")
  if(text MATCHES "^(0[xX]0*[0-9a-fA-F]?[0-9a-fA-F]?[0-9a-fA-F]?[0-9a-fA-F]|[1-9][0-9]?[0-9]?[0-9]?[0-9]?|0)$")
    math(EXPR value "${text}")
    if(value GREATER_EQUAL min AND value LESS_EQUAL max)
      return()
    endif()
  endif()
  message(FATAL_ERROR "${name} is '${text}': give a USB ID from ${min} to ${max}, "
                      "in decimal or in hexadecimal after 0x")
endfunction()

azk_check_usb_id(AZK_VENDOR_ID 0x0001 0xFFFF)
azk_check_usb_id(AZK_PRODUCT_ID 0x0000 0xFFFE)
