# The identifier by which delegation records name the commercial cloud. The
# default lies under the reserved .invalid domain; a release build sets the
# real one.
set(JEXOBASE_COMMERCIAL_CLOUD_ID "com.cloud.jxbs.invalid" CACHE STRING
    "Commercial cloud identifier of domain delegation records (22 characters, four labels)")

string(LENGTH "${JEXOBASE_COMMERCIAL_CLOUD_ID}" _length)
if(NOT _length EQUAL 22 OR NOT JEXOBASE_COMMERCIAL_CLOUD_ID MATCHES "^[a-z0-9_-]+\\.[a-z0-9_-]+\\.[a-z0-9_-]+\\.[a-z0-9_-]+$")
  message(FATAL_ERROR "JEXOBASE_COMMERCIAL_CLOUD_ID must be a lower-case domain name of four labels and 22 characters")
endif()
unset(_length)
set_property(SOURCE src/identity/idp_dns.cc APPEND PROPERTY COMPILE_DEFINITIONS
             JEXOBASE_COMMERCIAL_CLOUD_ID="${JEXOBASE_COMMERCIAL_CLOUD_ID}")
