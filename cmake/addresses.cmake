# The maker's service addresses are configure-time values. Only a QUARVEL_TESTING
# build may read overrides from the environment at run time.
set(QUARVEL_SERVICE_BASE "https://account.quarvel.app/" CACHE STRING "Account service base address")
set(QUARVEL_GATEWAY_BASE "https://gateway.quarvel.app/" CACHE STRING "Model gateway base address")
set(QUARVEL_UPDATE_BASE "https://updates.quarvel.app/" CACHE STRING "Update host base address")
set(QUARVEL_WEB_ORIGIN "https://www.quarvel.app" CACHE STRING "The maker's web origin")
set(QUARVEL_MEDIA_ORIGIN "https://media.quarvel.app" CACHE STRING "The maker's media origin")
# The library skills' files: each is fetched as this address followed by its file name and
# checked against the digest pinned in the catalogue.
set(QUARVEL_SKILL_LIBRARY_BASE "https://raw.githubusercontent.com/quarvel/skill-library/v1/" CACHE STRING
  "Skill library base address (ends with /)")
set(QUARVEL_UPDATE_PUBKEY "" CACHE STRING "Update signature public key (minisign, base64 form)")
