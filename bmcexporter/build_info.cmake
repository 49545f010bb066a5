# Writes OUT, the header that names the build's version and revision
# (bmcexporter_build_info, --version), at every build: the revision is the
# tree's `git describe` now, not at the last configure. The file is
# rewritten only when what it says changed, so that an unchanged tree
# rebuilds nothing. Run by bmcexporter/CMakeLists.txt with OUT, VERSION and
# SOURCE_DIR.
set(revision unknown)
# Only the tree's own repository: a tarball unpacked inside another one must
# not take that one's revision.
if(EXISTS ${SOURCE_DIR}/.git)
  find_package(Git QUIET)
  if(GIT_FOUND)
    execute_process(COMMAND ${GIT_EXECUTABLE} describe --always --dirty
      WORKING_DIRECTORY ${SOURCE_DIR} OUTPUT_VARIABLE described RESULT_VARIABLE rc
      ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
    # A tag may hold what a C string or a label value should not.
    string(REGEX REPLACE "[^A-Za-z0-9._+-]" "_" described "${described}")
    if(rc EQUAL 0 AND NOT described STREQUAL "")
      set(revision ${described})
    endif()
  endif()
endif()
set(text "// Made at build time by build_info.cmake.\n#define VANTIX_VERSION \"${VERSION}\"\n#define VANTIX_REVISION \"${revision}\"\n")
set(old "")
if(EXISTS ${OUT})
  file(READ ${OUT} old)
endif()
if(NOT old STREQUAL text)
  file(WRITE ${OUT} "${text}")
endif()
