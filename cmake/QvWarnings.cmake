# Warnings in our own code; third-party headers come in as SYSTEM. They are
# errors only when QV_WERROR is on (scripts/test turns it on): a warning that
# a newer compiler adds must not stop a user's build.
option(QV_WERROR "Treat warnings in our own code as errors" OFF)
function(qv_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  if(QV_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
