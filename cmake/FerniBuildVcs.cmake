# Writes the source revision into OUTPUT from TEMPLATE (cmake -P). Outside a
# git checkout of SOURCE_DIR, or without git, the revision fields stay empty.
# configure_file leaves OUTPUT untouched when its content would not change.

set(FERNI_BI_VCS "")
set(FERNI_BI_VCS_REVISION "")
set(FERNI_BI_VCS_TIME "")
set(FERNI_BI_VCS_MODIFIED "")

find_program(GIT_PROGRAM git)
if(GIT_PROGRAM)
  execute_process(COMMAND ${GIT_PROGRAM} -C ${SOURCE_DIR} rev-parse --show-toplevel
                  OUTPUT_VARIABLE top OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE rc)
  if(rc EQUAL 0)
    file(REAL_PATH "${top}" top)
    file(REAL_PATH "${SOURCE_DIR}" source)
  endif()
  # only the project's own checkout counts, not one that happens to enclose it
  if(rc EQUAL 0 AND top STREQUAL source)
    execute_process(COMMAND ${GIT_PROGRAM} -C ${SOURCE_DIR} rev-parse HEAD
                    OUTPUT_VARIABLE revision OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE rc)
    if(rc EQUAL 0 AND NOT revision STREQUAL "")
      set(FERNI_BI_VCS "git")
      set(FERNI_BI_VCS_REVISION "${revision}")
      set(ENV{TZ} "UTC")
      execute_process(COMMAND ${GIT_PROGRAM} -C ${SOURCE_DIR} show -s --format=%cd
                              --date=format-local:%Y-%m-%dT%H:%M:%SZ HEAD
                      OUTPUT_VARIABLE FERNI_BI_VCS_TIME OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
      execute_process(COMMAND ${GIT_PROGRAM} -C ${SOURCE_DIR} status --porcelain --untracked-files=no
                      OUTPUT_VARIABLE changes ERROR_QUIET RESULT_VARIABLE rc)
      if(rc EQUAL 0 AND changes STREQUAL "")
        set(FERNI_BI_VCS_MODIFIED "false")
      elseif(rc EQUAL 0)
        set(FERNI_BI_VCS_MODIFIED "true")
      endif()
    endif()
  endif()
endif()

configure_file(${TEMPLATE} ${OUTPUT} @ONLY)
