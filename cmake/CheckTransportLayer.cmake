# The transport stands where the kernel driver does: it knows endpoints, connections, object
# numbers, bytes and descriptors, and no binder. Fails naming each line of the transport's
# sources that includes a library header or names a binder class.
# Run as: cmake -DTRANSPORT_DIR=<platform/transport> -P CheckTransportLayer.cmake
file(GLOB_RECURSE _files ${TRANSPORT_DIR}/*.h ${TRANSPORT_DIR}/*.cpp)
set(_found "")
foreach(_file ${_files})
  file(STRINGS ${_file} _lines REGEX "hwbinder/|hwhost/ParcelWire\\.h|BHwBinder|BpHwBinder|IBinder|android::hardware::")
  foreach(_line ${_lines})
    string(APPEND _found "${_file}: ${_line}\n")
  endforeach()
endforeach()
if(NOT _files)
  message(FATAL_ERROR "no transport sources under ${TRANSPORT_DIR}")
endif()
if(_found)
  message(FATAL_ERROR "the transport reaches into the binder library:\n${_found}")
endif()
