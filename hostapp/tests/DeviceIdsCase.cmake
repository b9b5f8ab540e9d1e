# One case of the device-ID check: runs cmake/AzkDeviceIds.cmake with the
# IDs given and fails unless it accepts them (ERROR empty) or stops with
# the error named.
#
#   cmake -DMODULE=... -DVENDOR=... -DPRODUCT=... [-DERROR=...] -P DeviceIdsCase.cmake
execute_process(COMMAND ${CMAKE_COMMAND} "-DAZK_VENDOR_ID=${VENDOR}" "-DAZK_PRODUCT_ID=${PRODUCT}" -P ${MODULE}
                RESULT_VARIABLE result ERROR_VARIABLE output)
if(ERROR STREQUAL "")
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "vendor '${VENDOR}', product '${PRODUCT}' refused:\n${output}")
  endif()
elseif(result EQUAL 0)
  message(FATAL_ERROR "vendor '${VENDOR}', product '${PRODUCT}' accepted, not refused with \"${ERROR}\"")
elseif(NOT output MATCHES "${ERROR}: give a USB ID")
  message(FATAL_ERROR "vendor '${VENDOR}', product '${PRODUCT}' refused, but not with \"${ERROR}\":\n${output}")
endif()
