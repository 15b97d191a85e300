# The fixed mail addresses of the service's own e-mail entities. The CSMS and
# key-agreement mailboxes share the internal mail domain; the legacy CSMS
# address is the same mailbox in the main mail domain. Written in lower case,
# so already in normalised form. The defaults lie under the reserved .invalid
# domain; a release build sets the real ones.
set(JEXOBASE_EMAIL_INTERNAL_DOMAIN "internal.mail.jexobase.invalid" CACHE STRING
    "Internal mail domain of the service's CSMS and key-agreement entities")
set(JEXOBASE_EMAIL_MAIN_DOMAIN "mail.jexobase.invalid" CACHE STRING
    "Main mail domain of the service, home of the legacy CSMS address")
set(JEXOBASE_EMAIL_CSMS_MAILBOX "csms" CACHE STRING "Mailbox of the service's CSMS entity")
set(JEXOBASE_EMAIL_SERVER_DH_MAILBOX "server-dh" CACHE STRING
    "Mailbox of the service's key-agreement entity")

# Plain lower-case names keep the addresses unchanged by normalisation.
foreach(var IN ITEMS JEXOBASE_EMAIL_INTERNAL_DOMAIN JEXOBASE_EMAIL_MAIN_DOMAIN
                     JEXOBASE_EMAIL_CSMS_MAILBOX JEXOBASE_EMAIL_SERVER_DH_MAILBOX)
  if(NOT ${var} MATCHES "^[a-z0-9][a-z0-9._-]*$")
    message(FATAL_ERROR "${var} must be lower-case letters, digits, '.', '_' or '-': ${${var}}")
  endif()
endforeach()

set_property(
  SOURCE src/keymaterial/email/service_entity_addresses.cc APPEND PROPERTY COMPILE_DEFINITIONS
  "JEXOBASE_CSMS_ENTITY_ID=\"${JEXOBASE_EMAIL_CSMS_MAILBOX}@${JEXOBASE_EMAIL_INTERNAL_DOMAIN}\""
  "JEXOBASE_CSMS_ENTITY_ID_LEGACY=\"${JEXOBASE_EMAIL_CSMS_MAILBOX}@${JEXOBASE_EMAIL_MAIN_DOMAIN}\""
  "JEXOBASE_SERVER_DH_ENTITY_ID=\"${JEXOBASE_EMAIL_SERVER_DH_MAILBOX}@${JEXOBASE_EMAIL_INTERNAL_DOMAIN}\"")
