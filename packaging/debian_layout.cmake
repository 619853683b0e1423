# Run by CPack on the staged files before it builds the package: moves what
# Debian keeps elsewhere than the upstream layout.
file(GLOB_RECURSE zsh_files "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*/share/zsh/site-functions/_vantle")
foreach(file ${zsh_files})
  get_filename_component(share "${file}" DIRECTORY)
  get_filename_component(share "${share}" DIRECTORY)
  file(MAKE_DIRECTORY "${share}/vendor-completions")
  file(RENAME "${file}" "${share}/vendor-completions/_vantle")
  file(REMOVE_RECURSE "${share}/site-functions")
endforeach()
