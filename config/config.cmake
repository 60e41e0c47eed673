# The fixed shell configuration (generate_context) and the generated asset tables.
#
#   tessera_config          generate_context and the window icon
#   tessera_product_assets  the asset table of the program's pages: the front end's build
#                           output (TESSERA_FRONTEND_DIST, from frontend/CMakeLists.txt) when the
#                           front end is built, else a one-page placeholder
#   tessera_asset_table(<target> <folder> <function> [DEPENDS files...])
#                           makes a static library holding the table of any folder of built
#                           files (the shell tests use one for their own pages)
if(NOT TESSERA_SHELL OR NOT TARGET tessera_shell)
  return()
endif()

set(TESSERA_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)

function(tessera_asset_table target folder function)
  cmake_parse_arguments(A "" "" "DEPENDS" ${ARGN})
  set(out ${TESSERA_GENERATED_DIR}/${target}.cpp)
  # A folder that a build step fills (the front end's output) is followed through that step's
  # DEPENDS (its stamp file); a folder of the source tree is followed file by file.
  set(inputs)
  if(NOT A_DEPENDS)
    file(GLOB_RECURSE inputs CONFIGURE_DEPENDS ${folder}/*)
  endif()
  add_custom_command(
    OUTPUT ${out}
    COMMAND tessera-gen-assets table ${folder} ${out} ${function}
    DEPENDS tessera-gen-assets ${inputs} ${A_DEPENDS}
    COMMENT "Embedding ${folder}"
    VERBATIM)
  add_library(${target} STATIC ${out})
  target_link_libraries(${target} PUBLIC tessera_shell)
endfunction()

# The window icon, compiled in.
set(icon_cpp ${TESSERA_GENERATED_DIR}/window_icon.cpp)
add_custom_command(
  OUTPUT ${icon_cpp}
  COMMAND tessera-gen-assets blob ${CMAKE_CURRENT_LIST_DIR}/icons/window-icon.rgba ${icon_cpp}
          tessera::config::window_icon_rgba
  DEPENDS tessera-gen-assets ${CMAKE_CURRENT_LIST_DIR}/icons/window-icon.rgba
  VERBATIM)
add_library(tessera_config STATIC ${CMAKE_CURRENT_LIST_DIR}/generate_context.cpp ${icon_cpp})
target_include_directories(tessera_config PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(tessera_config PUBLIC tessera_shell)

if(TARGET frontend_dist AND TESSERA_FRONTEND_DIST)
  set(pages ${TESSERA_FRONTEND_DIST})
  set(pages_depends ${TESSERA_FRONTEND_STAMP} frontend_dist)
else()
  set(pages ${CMAKE_CURRENT_LIST_DIR}/fallback)
  set(pages_depends)
endif()
set(TESSERA_PAGES_DIR ${pages} CACHE INTERNAL "The folder embedded as the program's pages")
tessera_asset_table(tessera_product_assets ${pages} tessera::config::product_assets
                    DEPENDS ${pages_depends})

# The shell tests' own pages, for the test host.
tessera_asset_table(tessera_test_assets ${CMAKE_SOURCE_DIR}/tests/shell/pages
                    tessera::config::test_assets)

# The shell tests link the configuration and their pages, and run the test host and the
# program; tests/ is read after this folder, so this is done once the whole tree is read.
function(tessera_link_shell_tests)
  if(TARGET shell_tests)
    target_link_libraries(shell_tests PRIVATE tessera_config tessera_test_assets)
    add_dependencies(shell_tests tessera-testhost tessera)
    target_compile_definitions(shell_tests PRIVATE
      TESSERA_TESTHOST="$<TARGET_FILE:tessera-testhost>"
      TESSERA_PROGRAM="$<TARGET_FILE:tessera>"
      TESSERA_SHELL_ARTIFACTS="${CMAKE_BINARY_DIR}/tests/shell-artifacts")
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL tessera_link_shell_tests)
